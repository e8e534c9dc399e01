// SPDX-License-Identifier: Apache-2.0
#include "tool/flash_writer.h"

#include "tool/file_copy.h"
#include "tool/interrupt_cleanup.h"
#include "tool/messages.h"

#include <mtd/mtd-user.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <vector>

namespace {

// The erase block that holds the field, clipped to the device's length.
struct erase_block {
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  std::size_t size() const { return static_cast<std::size_t>(end - start); }
};

erase_block field_erase_block(const mtd_info_user &info, std::uint64_t length) {
  const std::uint64_t erase_size = std::max<std::uint32_t>(info.erasesize, 1);
  const std::uint64_t start = version_field_offset / erase_size * erase_size;
  return {start, std::min(length, start + erase_size)};
}

// Whether the block at `start` may be bad: it is marked so, or the chip could not say.
bool is_bad_block(int out, std::uint64_t start) {
  auto offset = static_cast<loff_t>(start);
  const int answer = ioctl(out, MEMGETBADBLOCK, &offset);
  // Older kernels refuse the request on NOR and RAM, which have no bad blocks.
  return answer > 0 || (answer < 0 && errno != EOPNOTSUPP);
}

// What the chip holds in `block`; empty when it cannot be read.
std::vector<char> read_chip(int out, const erase_block &block) {
  std::vector<char> bytes(block.size());
  if (read_at(out, bytes.data(), bytes.size(), block.start) != static_cast<ssize_t>(bytes.size())) {
    bytes.clear();
  }
  return bytes;
}

bool erase(int out, const erase_block &block, std::uint32_t erase_size) {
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
bool program(int out, const erase_block &block, std::span<const char> bytes,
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

} // namespace

std::optional<std::uint32_t> uncorrectable_reads(int fd) {
  mtd_ecc_stats stats{};
  if (ioctl(fd, ECCGETSTATS, &stats) != 0) {
    return std::nullopt;
  }
  return stats.failed;
}

bool flash_range_at_risk(int fd, std::uint64_t length, std::optional<byte_range> &at_risk) {
  mtd_info_user info{};
  if (ioctl(fd, MEMGETINFO, &info) != 0 || info.erasesize == 0) {
    return false;
  }
  const erase_block block = field_erase_block(info, length);
  at_risk.reset();
  if (block.end > version_field_offset) {
    at_risk = byte_range{block.start, block.end};
  }
  return true;
}

step_result write_field_to_flash(int out, int backup, std::uint64_t length,
                                 const version_field &field) {
  mtd_info_user info{};
  if (ioctl(out, MEMGETINFO, &info) != 0 || (info.flags & MTD_WRITEABLE) == 0) {
    return open_failure(messages::open_output);
  }
  const erase_block block = field_erase_block(info, length);
  if (block.end <= version_field_offset) {
    return {};
  }
  const bool erases = (info.flags & MTD_NO_ERASE) == 0;
  // An erase takes the whole block: a backup that ends inside it cannot give it back.
  if (is_bad_block(out, block.start) || (erases && block.size() != info.erasesize)) {
    return open_failure(messages::open_output);
  }
  std::vector<char> stamped(block.size());
  if (read_at(backup, stamped.data(), stamped.size(), block.start) !=
      static_cast<ssize_t>(stamped.size())) {
    return io_failure(messages::read_backup);
  }
  stamp_block(stamped, block.start, field);
  // Each erase wears the block: a run that repeats a version costs none.
  if (read_chip(out, block) == stamped) {
    return {};
  }
  // Once erased, the block holds nothing until it is written whole: a Ctrl-C or a
  // closed terminal must not leave it so.
  const interrupts_held held;
  if (erases && !erase(out, block, info.erasesize)) {
    return io_failure(messages::write_output);
  }
  if (!program(out, block, stamped, info.writesize, erases) || !sync_fd(out)) {
    return io_failure(messages::write_output);
  }
  // The chip is read directly, with no cache between: what it returns is what it holds,
  // unless its ECC could not correct it.
  const std::optional<std::uint32_t> failed_reads = uncorrectable_reads(out);
  if (!failed_reads || read_chip(out, block) != stamped ||
      uncorrectable_reads(out) != failed_reads) {
    return io_failure(messages::write_output);
  }
  return {};
}

bool flash_block_may_be_cut_write_back(int fd, int backup, byte_range range) {
  mtd_info_user info{};
  if (ioctl(fd, MEMGETINFO, &info) != 0) {
    return false;
  }
  const erase_block block{range.start, range.end};
  std::vector<char> former(block.size());
  if (read_at(backup, former.data(), former.size(), block.start) !=
      static_cast<ssize_t>(former.size())) {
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
