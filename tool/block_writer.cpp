// SPDX-License-Identifier: Apache-2.0
#include "tool/block_writer.h"

#include "tool/file_copy.h"
#include "tool/messages.h"
#include "tool/read_back.h"

#include <algorithm>
#include <array>
#include <span>

namespace {

// The block that holds the field: the only part of the device the write-back changes.
constexpr std::uint64_t field_block_size = 4096;
constexpr std::uint64_t field_block_offset =
    version_field_offset / field_block_size * field_block_size;
static_assert(version_field_end <= field_block_offset + field_block_size);

// The block that holds the field, as the device is to hold it once stamped.
struct field_block {
  std::array<char, field_block_size> bytes{};
  std::size_t size = 0; // clipped to the device's length; 0 when the device ends before the field

  std::span<const char> written() const { return {bytes.data(), size}; }
};

// Every byte of the backup outside the field is what the device holds already, so only
// the field's block, clipped to the device's length, is written: no more wear on flash,
// and no hole of a sparse image filled.
step_result stamp_field_block(int backup, int device, std::uint64_t length,
                              const version_field &field, field_block &block) {
  const std::uint64_t end = std::min(length, field_block_offset + field_block_size);
  if (end <= version_field_offset) {
    return {};
  }
  block.size = static_cast<std::size_t>(end - field_block_offset);
  if (read_at(backup, block.bytes.data(), block.size, field_block_offset) !=
      static_cast<ssize_t>(block.size)) {
    return io_failure(messages::read_backup);
  }
  stamp_block({block.bytes.data(), block.size}, field_block_offset, field);
  if (!write_at(device, block.bytes.data(), block.size, field_block_offset)) {
    return io_failure(messages::write_output);
  }
  return {};
}

} // namespace

step_result write_field_block(const char *device, int out, const struct stat &status, int backup,
                              std::uint64_t length, const version_field &field) {
  field_block block;
  if (const step_result failed = stamp_field_block(backup, out, length, field, block)) {
    return failed;
  }
  if (!sync_fd(out)) {
    return io_failure(messages::close_output);
  }
  // A device that drops writes reports success all the same: only its medium tells.
  if (!medium_holds(device, out, status, block.written(), field_block_offset)) {
    return io_failure(messages::write_output);
  }
  return {};
}
