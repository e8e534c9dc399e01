// SPDX-License-Identifier: Apache-2.0
#include "tool/basics/wanted_content.h"

#include "tool/files/file_copy.h"

#include <algorithm>

std::vector<char> wanted_content::bytes(byte_range range) const {
  std::vector<char> wanted =
      checked != nullptr ? checked->bytes(backup, range) : read_bytes(backup, range);
  if (field && wanted.size() == range.end - range.start) {
    stamp_block(wanted, range.start, *field);
  }
  return wanted;
}

std::vector<char> read_bytes(int fd, byte_range range) {
  std::vector<char> bytes(static_cast<std::size_t>(range.end - range.start));
  if (read_at(fd, bytes.data(), bytes.size(), range.start) != static_cast<ssize_t>(bytes.size())) {
    bytes.clear();
  }
  return bytes;
}

byte_range field_range(std::uint64_t length) {
  if (length <= version_field_offset) {
    return {};
  }
  return {version_field_offset, std::min(length, version_field_end)};
}

byte_range hull(byte_range a, byte_range b) {
  if (a.start >= a.end) {
    return b;
  }
  if (b.start >= b.end) {
    return a;
  }
  return {std::min(a.start, b.start), std::max(a.end, b.end)};
}

byte_range whole_units(byte_range range, std::uint64_t unit, std::uint64_t length) {
  if (range.start >= range.end) {
    return {};
  }
  const std::uint64_t start = range.start / unit * unit;
  const std::uint64_t end = std::min(length, (range.end - 1) / unit * unit + unit);
  return {start, std::max(start, end)};
}
