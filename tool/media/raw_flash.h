// SPDX-License-Identifier: Apache-2.0
// The write-back on raw flash (NAND and NOR behind MTD): flash takes a write only where
// it was erased, and is erased a whole erase block at a time.
#ifndef TOOL_MEDIA_RAW_FLASH_H
#define TOOL_MEDIA_RAW_FLASH_H

#include "tool/basics/byte_range.h"
#include "tool/basics/failure.h"
#include "tool/basics/version_field.h"
#include "tool/basics/wanted_content.h"

#include <cstdint>
#include <optional>
#include <span>

// How many reads of the MTD open on `fd` its ECC could not correct so far; none where
// `fd` is no MTD. Such a read still hands its data over, so a rise of this count is the
// only sign that what was read is not what was written.
std::optional<std::uint32_t> uncorrectable_reads(int fd);

// The size of the erase blocks of the MTD open on `fd`; none where it cannot be read.
std::optional<std::uint64_t> flash_erase_size(int fd);

// The bytes that a write onto `range` of the MTD open on `fd` erases, and so may leave
// neither old nor new when it is cut short: the erase blocks that `range` touches, within
// `length`. Not known where the chip's layout cannot be read.
write_risk flash_range_at_risk(int fd, std::uint64_t length, byte_range range);

// Whether `range`, the field's erase block of the MTD open on `fd`, holds what a
// write-back of `former` (the backup's bytes there), cut anywhere, may have left there:
// read write unit by write unit, each the backup's bytes with any field, or erased or
// torn on flash that is erased first; one unit that its ECC cannot correct is let pass.
bool flash_block_may_be_cut_write_back(int fd, std::span<const char> former, byte_range range);

// Makes the erase blocks of `range` hold `wanted`, clipped to its length, where they hold
// anything else: each erased (unless the chip needs no erase) and written in as few calls
// as it takes, synced, then read back from the chip. A block that holds `wanted` already
// is neither erased nor written. A bad block, or a block that the backup ends inside,
// that would have to be written is refused before anything is written. The ending signals
// wait from the first erase to the end of the read-back. `out` is the MTD character
// device, open for reading and writing; a read-only device is not touched.
step_result write_range_to_flash(int out, const wanted_content &wanted, byte_range range);

#endif
