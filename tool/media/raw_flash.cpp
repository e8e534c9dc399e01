// SPDX-License-Identifier: Apache-2.0
#include "tool/media/raw_flash.h"

#include "tool/basics/file_io.h"
#include "tool/basics/interrupt_cleanup.h"
#include "tool/basics/messages.h"

#include <mtd/mtd-user.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <vector>

namespace {

// Whether the block at `start` may be bad: it is marked so, or the chip could not say.
bool is_bad_block(int out, std::uint64_t start) {
  auto offset = static_cast<loff_t>(start);
  const int answer = ioctl(out, MEMGETBADBLOCK, &offset);
  // Older kernels refuse the request on NOR and RAM, which have no bad blocks.
  return answer > 0 || (answer < 0 && errno != EOPNOTSUPP);
}

bool erase(int out, const byte_range &block, std::uint32_t erase_size) {
  erase_info_user64 range{block.start, erase_size};
  return ioctl(out, MEMERASE64, &range) == 0;
}

// The span that programming and judging a block go by: the chip's write unit (a NAND
// page), or on flash written a byte at a time (NOR, RAM) a NOR chip's usual program page.
std::size_t program_unit(std::uint32_t write_size) {
  constexpr std::size_t byte_flash_unit = 256;
  return std::max<std::size_t>(write_size, byte_flash_unit);
}

// Whether the unit `bytes` must be programmed: after an erase a unit of 0xFF bytes
// already holds what it should, and is left unprogrammed, as erased flash is meant to stay.
bool needs_program(std::span<const char> bytes, bool erased) {
  return !erased || !std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\xff'; });
}

// Writes `bytes` at `block.start` in as few calls as the chip takes: each run of units
// that needs programming in one call, which the MTD layer cuts into the chip's pages, in
// order. On NOR every call costs at least one program command, whatever it holds.
bool program(int out, const byte_range &block, std::span<const char> bytes,
             std::uint32_t write_size, bool erased) {
  const std::size_t unit = program_unit(write_size);
  const auto unit_at = [&](std::size_t at) {
    return bytes.subspan(at, std::min(unit, bytes.size() - at));
  };
  for (std::size_t at = 0; at < bytes.size();) {
    while (at < bytes.size() && !needs_program(unit_at(at), erased)) {
      at += unit;
    }
    const std::size_t run = std::min(at, bytes.size());
    while (at < bytes.size() && needs_program(unit_at(at), erased)) {
      at += unit;
    }
    const std::size_t run_end = std::min(at, bytes.size());
    if (run_end > run && !write_at(out, bytes.data() + run, run_end - run, block.start + run)) {
      return false;
    }
  }
  return true;
}

// Whether the erase block `block` may be written: not bad, and, where it is erased
// first, whole within the backup, as an erase takes the whole block.
bool may_write_block(int out, const mtd_info_user &info, const byte_range &block) {
  const bool erases = (info.flags & MTD_NO_ERASE) == 0;
  const std::uint64_t size = block.end - block.start;
  return !is_bad_block(out, block.start) && (!erases || size == info.erasesize);
}

// Finds the erase blocks of `blocks` whose chip content is not `wanted`'s, before
// anything is erased: a backup that cannot be read, or a block that differs and may not
// be written, ends the write there.
step_result blocks_to_write(int out, const mtd_info_user &info, const wanted_content &wanted,
                            byte_range blocks, std::vector<byte_range> &differing) {
  for (std::uint64_t at = blocks.start; at < blocks.end; at += info.erasesize) {
    const byte_range block{at, std::min(blocks.end, at + info.erasesize)};
    const std::optional<std::vector<byte_range>> known = wanted.known_differences(block);
    if (known && known->empty()) {
      continue;
    }
    const std::vector<char> bytes = wanted.bytes(block);
    if (bytes.size() != block.end - block.start) {
      return io_failure(messages::read_backup);
    }
    // Each erase wears the block: one that holds its bytes already costs none.
    if (!known && read_bytes(out, block) == bytes) {
      continue;
    }
    if (!may_write_block(out, info, block)) {
      return open_failure(messages::open_output, failure_reason::device_refuses_writes);
    }
    differing.push_back(block);
  }
  return {};
}

// Erases `block` where the chip needs it, then programs `bytes` into it.
bool rewrite_block(int out, const mtd_info_user &info, const byte_range &block,
                   std::span<const char> bytes) {
  const bool erases = (info.flags & MTD_NO_ERASE) == 0;
  return (!erases || erase(out, block, info.erasesize)) &&
         program(out, block, bytes, info.writesize, erases);
}

// The chip is read directly, with no cache between: what it returns is what it holds,
// unless its ECC could not correct it.
bool chip_holds(int out, const wanted_content &wanted, const std::vector<byte_range> &blocks) {
  const std::optional<std::uint32_t> failed_reads = uncorrectable_reads(out);
  if (!failed_reads) {
    return false;
  }
  for (const byte_range &block : blocks) {
    const std::vector<char> bytes = wanted.bytes(block);
    if (bytes.empty() || read_bytes(out, block) != bytes) {
      return false;
    }
  }
  return uncorrectable_reads(out) == failed_reads;
}

} // namespace

std::optional<std::uint32_t> uncorrectable_reads(int fd) {
  mtd_ecc_stats stats{};
  if (ioctl(fd, ECCGETSTATS, &stats) != 0) {
    return std::nullopt;
  }
  return stats.failed;
}

std::optional<std::uint64_t> flash_erase_size(int fd) {
  mtd_info_user info{};
  if (ioctl(fd, MEMGETINFO, &info) != 0 || info.erasesize == 0) {
    return std::nullopt;
  }
  return info.erasesize;
}

write_risk flash_range_at_risk(int fd, std::uint64_t length, byte_range range) {
  mtd_info_user info{};
  if (ioctl(fd, MEMGETINFO, &info) != 0 || info.erasesize == 0) {
    return {};
  }
  const byte_range blocks = whole_units(range, info.erasesize, length);
  if (blocks.start < blocks.end) {
    return {true, blocks};
  }
  return {true, std::nullopt};
}

step_result write_range_to_flash(int out, const wanted_content &wanted, byte_range range) {
  mtd_info_user info{};
  if (ioctl(out, MEMGETINFO, &info) != 0 || (info.flags & MTD_WRITEABLE) == 0 ||
      info.erasesize == 0) {
    return open_failure(messages::open_output, failure_reason::device_refuses_writes);
  }
  std::vector<byte_range> blocks;
  if (const step_result refused = blocks_to_write(
          out, info, wanted, whole_units(range, info.erasesize, wanted.length), blocks)) {
    return refused;
  }
  if (blocks.empty()) {
    return {};
  }
  // Once erased, a block holds nothing until it is written whole: a Ctrl-C or a closed
  // terminal must not leave it so.
  const interrupts_held held;
  for (const byte_range &block : blocks) {
    const std::vector<char> bytes = wanted.bytes(block);
    if (bytes.empty()) {
      return io_failure(messages::read_backup);
    }
    if (!rewrite_block(out, info, block, bytes)) {
      return io_failure(messages::write_output);
    }
  }
  if (!sync_fd(out) || !chip_holds(out, wanted, blocks)) {
    return io_failure(messages::write_output);
  }
  return {};
}

bool flash_block_may_be_cut_write_back(int fd, std::span<const char> former, byte_range range) {
  mtd_info_user info{};
  if (ioctl(fd, MEMGETINFO, &info) != 0) {
    return false;
  }
  const byte_range block = range;
  if (former.size() != block.end - block.start) {
    return false;
  }
  const bool erased_first = (info.flags & MTD_NO_ERASE) == 0;
  const std::size_t unit = program_unit(info.writesize);
  // The write-back programs one page at a time, in order: a cut leaves at most the page
  // it was programming with data that its ECC no longer fits.
  int unreadable_left = 1;
  std::vector<char> found(unit);
  for (std::size_t at = 0; at < former.size(); at += unit) {
    const std::size_t size = std::min(unit, former.size() - at);
    const std::optional<std::uint32_t> failed_before = uncorrectable_reads(fd);
    const bool read =
        read_at(fd, found.data(), size, block.start + at) == static_cast<ssize_t>(size);
    const bool corrected = uncorrectable_reads(fd) == failed_before;
    if (read && may_be_left_by_write_back({found.data(), size}, {former.data() + at, size},
                                          block.start + at, erased_first)) {
      continue;
    }
    if ((read && corrected) || unreadable_left-- == 0) {
      return false;
    }
  }
  return true;
}
