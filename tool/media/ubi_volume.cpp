// SPDX-License-Identifier: Apache-2.0
#include "tool/media/ubi_volume.h"

#include "tool/basics/file_io.h"
#include "tool/basics/interrupt_cleanup.h"
#include "tool/basics/messages.h"
#include "tool/device/ubi_volume_facts.h"

#include <mtd/ubi-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <string>
#include <vector>

namespace {

// Writes all of `bytes` to `out` as the data that UBI awaits after a request; the offset
// is UBI's, not the file's.
bool write_awaited(int out, std::span<const char> bytes) {
  while (!bytes.empty()) {
    const ssize_t put = write(out, bytes.data(), bytes.size());
    if (put <= 0) {
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(put));
  }
  return true;
}

// Each logical eraseblock that differs is changed in one step: after a power cut the
// volume holds the old block or the new one, never a mix.
step_result change_eraseblock(int out, const wanted_content &wanted, std::uint64_t number,
                              byte_range block, bool &changed) {
  const std::optional<std::vector<byte_range>> known = wanted.known_differences(block);
  if (known && known->empty()) {
    return {};
  }
  const std::vector<char> bytes = wanted.bytes(block);
  if (bytes.size() != block.end - block.start) {
    return io_failure(messages::read_backup);
  }
  // Each change costs an erase of the flash under it: a block that holds its bytes
  // already costs none.
  if (!known && read_bytes(out, block) == bytes) {
    return {};
  }
  ubi_leb_change_req change{};
  change.lnum = static_cast<std::int32_t>(number);
  change.bytes = static_cast<std::int32_t>(bytes.size());
  change.dtype = 3; // long-term data, as UBI's own tools mark it
  // A refused request (a volume in use, or changed since) has written nothing.
  if (ioctl(out, UBI_IOCEBCH, &change) != 0) {
    return open_failure(messages::open_output, failure_reason::device_refuses_writes);
  }
  changed = true;
  if (!write_awaited(out, bytes) || !sync_fd(out) || read_bytes(out, block) != bytes) {
    return io_failure(messages::write_output);
  }
  return {};
}

step_result change_eraseblocks(int out, const wanted_content &wanted, byte_range range,
                               std::uint64_t eraseblock_size) {
  const byte_range blocks = whole_units(range, eraseblock_size, wanted.length);
  // Each change is atomic, but a volume cut between two of them is neither old nor new:
  // a Ctrl-C or a closed terminal waits for the last.
  std::optional<interrupts_held> held;
  if (blocks.end - blocks.start > eraseblock_size) {
    held.emplace();
  }
  bool changed = false;
  for (std::uint64_t at = blocks.start; at < blocks.end; at += eraseblock_size) {
    const byte_range block{at, std::min(blocks.end, at + eraseblock_size)};
    if (const step_result failed =
            change_eraseblock(out, wanted, at / eraseblock_size, block, changed)) {
      // A request refused after another changed the volume leaves it neither old nor new.
      return changed && is_open_failure(*failed) ? io_failure(messages::write_output) : failed;
    }
  }
  return {};
}

// Whether the volume on `out` holds `wanted` in `range`, read a chunk at a time; none
// where the backup cannot be read. A volume whose update was cut short reads nothing,
// and so holds nothing.
std::optional<bool> volume_holds(int out, const wanted_content &wanted, byte_range range) {
  for (std::uint64_t at = range.start; at < range.end; at += copy_block_size) {
    const byte_range chunk{at, std::min(range.end, at + copy_block_size)};
    const std::vector<char> bytes = wanted.bytes(chunk);
    if (bytes.size() != chunk.end - chunk.start) {
      return std::nullopt;
    }
    if (read_bytes(out, chunk) != bytes) {
      return false;
    }
  }
  return true;
}

// A static volume cannot change one eraseblock: it is updated whole, from the backup.
step_result update_whole_volume(int out, const struct stat &status, const wanted_content &wanted,
                                byte_range range) {
  // The backup must read before the update begins: from then on the volume holds
  // nothing until it is written whole.
  const std::optional<bool> holds = volume_holds(out, wanted, range);
  if (!holds) {
    return io_failure(messages::read_backup);
  }
  if (*holds) {
    return {};
  }
  const std::uint64_t length = wanted.length;
  // Once the update begins, the volume reads nothing until it is written whole.
  const interrupts_held held;
  auto bytes = static_cast<std::int64_t>(length);
  if (ioctl(out, UBI_IOCVOLUP, &bytes) != 0) {
    // Refused before it began (a volume in use, or no longer large enough): nothing was
    // written. Once the volume is marked as being updated, its content is gone.
    return ubi_update_marker(status) == 0
               ? open_failure(messages::open_output, failure_reason::device_refuses_writes)
               : io_failure(messages::write_output);
  }
  for (std::uint64_t at = 0; at < length; at += copy_block_size) {
    const std::vector<char> chunk = wanted.bytes({at, std::min(length, at + copy_block_size)});
    if (chunk.empty()) {
      return io_failure(messages::read_backup);
    }
    if (!write_awaited(out, chunk)) {
      return io_failure(messages::write_output);
    }
  }
  if (!sync_fd(out) || volume_holds(out, wanted, {0, length}) != true) {
    return io_failure(messages::write_output);
  }
  return {};
}

} // namespace

write_risk ubi_range_at_risk(const struct stat &status, std::uint64_t length, byte_range range) {
  if (range.start >= range.end) {
    return {true, std::nullopt}; // nothing is written
  }
  const std::optional<std::string> type = ubi_volume_type(status);
  if (type == "static") {
    return {true, byte_range{0, length}};
  }
  const std::optional<std::uint64_t> eraseblock_size = ubi_eraseblock_size(status);
  if (type != "dynamic" || !eraseblock_size) {
    return {};
  }
  const byte_range blocks = whole_units(range, *eraseblock_size, length);
  if (blocks.end - blocks.start > *eraseblock_size) {
    return {true, blocks};
  }
  return {true, std::nullopt};
}

step_result write_range_to_ubi_volume(int out, const struct stat &status,
                                      const wanted_content &wanted, byte_range range) {
  if (range.start >= range.end) {
    return {};
  }
  const std::optional<std::string> type = ubi_volume_type(status);
  if (type == "static") {
    return update_whole_volume(out, status, wanted, range);
  }
  const std::optional<std::uint64_t> eraseblock_size = ubi_eraseblock_size(status);
  if (type != "dynamic" || !eraseblock_size) {
    return open_failure(messages::open_output, failure_reason::device_refuses_writes);
  }
  return change_eraseblocks(out, wanted, range, *eraseblock_size);
}
