// SPDX-License-Identifier: Apache-2.0
// The media a device may be, behind one door: each kind of device has its own way of
// being read, written, read back and cut short, and the floors above ask only this one.
#ifndef TOOL_MEDIA_MEDIUM_H
#define TOOL_MEDIA_MEDIUM_H

#include "tool/basics/byte_range.h"
#include "tool/basics/failure.h"
#include "tool/basics/wanted_content.h"
#include "tool/device/device.h"

#include <cstdint>
#include <optional>

// Makes `range` of the device `held`, open for reading and writing on `out`, hold
// `wanted` where it holds anything else, then reads what was written back from the medium.
step_result write_range(const held_device &held, int out, const wanted_content &wanted,
                        byte_range range);

// What a cut of a write onto `range` of the device `held`, `length` bytes long, may leave
// neither old nor new.
write_risk range_at_risk(const held_device &held, std::uint64_t length, byte_range range);

// The units that the device `held` is written in: 4 KiB blocks, erase blocks or
// eraseblocks; none where the device cannot tell their size.
std::optional<std::uint64_t> unit_size(const held_device &held);

// Whether the units of `kind` are recorded sector by sector, as a cut leaves them.
bool cut_by_sector(device_kind kind);

// Makes what reads of the device `held` give the medium's bytes now: a block device is
// synced, and its clean cached pages are dropped, which the kernel keeps across opens while
// anything else holds the device (a whole disk while one of its partitions is mounted), and which
// grow stale when the device is written through another node (a partition's own). It is advice:
// pages that another process maps, or that are dirty, stay, and they are current.
void make_reads_current(const held_device &held);

// Watches the reads of the device `held` from its making on. Raw flash hands over a page
// that its ECC could not correct as if it were data: only the chip's count of such reads
// tells, and a count that cannot be read tells nothing of what was read. Other media fail
// such a read.
class read_watch {
public:
  explicit read_watch(const held_device &held);

  // Whether every read since the watch began handed over what the medium holds.
  bool all_good() const;

private:
  const held_device &held_;
  std::optional<std::uint32_t> failed_reads_;
};

#endif
