// SPDX-License-Identifier: Apache-2.0
// The version field: bytes 160 to 174 of the device, the version text then NUL bytes.
#ifndef TOOL_BASICS_VERSION_FIELD_H
#define TOOL_BASICS_VERSION_FIELD_H

#include "tool/basics/byte_range.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

inline constexpr std::uint64_t version_field_offset = 160;
inline constexpr std::size_t version_field_size = 15;
inline constexpr std::uint64_t version_field_end = version_field_offset + version_field_size;

struct version_field {
  std::array<char, version_field_size> bytes;

  friend bool operator==(const version_field &, const version_field &) = default;
};

version_field make_version_field(std::string_view version);

// Replaces the part of `block` that the field covers, `block` being the bytes found at
// `offset` of the device.
void stamp_block(std::span<char> block, std::uint64_t offset, const version_field &field);

// Whether `found`, read at `offset` of a device, is what writing `backup` (the backup's
// bytes at that offset) there may have left when cut short, whatever the field holds: the
// backup's bytes or, on flash that is erased before it is programmed (`erased_first`),
// also bits still set that the erase set and the program had yet to clear: an erased
// unit, or one torn in its erase or its program.
bool may_be_left_by_write_back(std::span<const char> found, std::span<const char> backup,
                               std::uint64_t offset, bool erased_first);

// The bytes of the version field that a device of `length` bytes holds; empty where it
// ends before the field.
byte_range field_range(std::uint64_t length);

#endif
