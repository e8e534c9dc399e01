// SPDX-License-Identifier: Apache-2.0
#include "tool/media/block_device.h"

#include "tool/basics/file_io.h"
#include "tool/basics/interrupt_cleanup.h"
#include "tool/basics/messages.h"
#include "tool/media/block_read_back.h"

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

namespace {

// Blocks are compared a chunk at a time, so that memory stays small on any device.
constexpr std::uint64_t chunk_size = copy_block_size;
static_assert(chunk_size % device_block_size == 0);

// The bytes from `at` to the end of its chunk, or to `end`: chunks start where the
// backup's checked chunks do, so that each is read once.
byte_range chunk_from(std::uint64_t at, std::uint64_t end) {
  return {at, std::min(end, at / chunk_size * chunk_size + chunk_size)};
}

// The runs of blocks of the chunk at `start` where `found` differs from `wanted`.
std::vector<byte_range> differing_runs(std::span<const char> found, std::span<const char> wanted,
                                       std::uint64_t start) {
  std::vector<byte_range> runs;
  for (std::size_t at = 0; at < wanted.size(); at += device_block_size) {
    const std::size_t size = std::min<std::size_t>(device_block_size, wanted.size() - at);
    const std::span<const char> block = wanted.subspan(at, size);
    if (found.size() == wanted.size() && std::ranges::equal(block, found.subspan(at, size))) {
      continue;
    }
    if (!runs.empty() && runs.back().end == start + at) {
      runs.back().end += size;
    } else {
      runs.push_back({start + at, start + at + size});
    }
  }
  return runs;
}

// Writes the blocks of `chunk` that differ, and notes them in `written`. A chunk that the
// comparison found equal is not read at all.
step_result write_differing_blocks(int out, const wanted_content &wanted, byte_range chunk,
                                   std::vector<byte_range> &written) {
  const std::optional<std::vector<byte_range>> known = wanted.known_differences(chunk);
  if (known && known->empty()) {
    return {};
  }
  const std::vector<char> bytes = wanted.bytes(chunk);
  if (bytes.size() != chunk.end - chunk.start) {
    return io_failure(messages::read_backup);
  }
  for (const byte_range run :
       known ? *known : differing_runs(read_bytes(out, chunk), bytes, chunk.start)) {
    const auto from = static_cast<std::size_t>(run.start - chunk.start);
    if (!write_at(out, bytes.data() + from, static_cast<std::size_t>(run.end - run.start),
                  run.start)) {
      return io_failure(messages::write_output);
    }
    if (!written.empty() && written.back().end == run.start) {
      written.back().end = run.end;
    } else {
      written.push_back(run);
    }
  }
  return {};
}

// What is read back at a time: each read-back looks up the layers below the device
// first, which costs far more than reading a chunk.
constexpr std::uint64_t read_back_size = 4 * chunk_size;

// A device that drops writes reports success all the same: only its medium tells.
bool medium_holds_all(const char *device, int out, const struct stat &status,
                      const wanted_content &wanted, const std::vector<byte_range> &written) {
  for (const byte_range run : written) {
    for (std::uint64_t at = run.start; at < run.end;) {
      const byte_range part{
          at, std::min(run.end, at / read_back_size * read_back_size + read_back_size)};
      at = part.end;
      const std::vector<char> bytes = wanted.bytes(part);
      if (bytes.size() != part.end - part.start ||
          !medium_holds(device, out, status, bytes, part.start)) {
        return false;
      }
    }
  }
  return true;
}

} // namespace

step_result write_range_to_blocks(const char *device, int out, const struct stat &status,
                                  const wanted_content &wanted, byte_range range) {
  const byte_range blocks = whole_units(range, device_block_size, wanted.length);
  // Within the field, which lies in one sector, any mix of old and new sectors is the
  // device before or after. Elsewhere, a write cut short may leave the device neither:
  // a Ctrl-C or a closed terminal waits until all is written and read back.
  const byte_range field = field_range(wanted.length);
  std::optional<interrupts_held> held;
  if (range.start < field.start || range.end > field.end) {
    held.emplace();
  }
  std::vector<byte_range> written;
  for (std::uint64_t at = blocks.start; at < blocks.end;) {
    const byte_range chunk = chunk_from(at, blocks.end);
    at = chunk.end;
    if (const step_result failed = write_differing_blocks(out, wanted, chunk, written)) {
      return failed;
    }
  }
  if (written.empty()) {
    return {};
  }
  if (!sync_fd(out)) {
    return io_failure(messages::close_output);
  }
  if (!medium_holds_all(device, out, status, wanted, written)) {
    return io_failure(messages::write_output);
  }
  return {};
}

write_risk block_range_at_risk(std::uint64_t length, byte_range range) {
  const byte_range field = field_range(length);
  if (range.start < field.start || range.end > field.end) {
    return {true, whole_units(range, device_block_size, length)};
  }
  return {true, std::nullopt};
}
