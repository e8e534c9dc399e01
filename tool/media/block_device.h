// SPDX-License-Identifier: Apache-2.0
// Writing onto image files and block devices: whole blocks in place, only those that
// differ.
#ifndef TOOL_MEDIA_BLOCK_DEVICE_H
#define TOOL_MEDIA_BLOCK_DEVICE_H

#include "tool/basics/byte_range.h"
#include "tool/basics/failure.h"
#include "tool/basics/wanted_content.h"

#include <sys/stat.h>

#include <cstdint>

// The block that writes go by: a page, and a multiple of every common sector.
inline constexpr std::uint64_t device_block_size = 4096;

// Makes the 4 KiB blocks of `range` that `out` (open for reading and writing on `device`,
// whose status is `status`) holds otherwise hold `wanted`, clipped to its length; syncs
// and reads them back from the medium. Blocks that already hold it are not written: an
// image's holes stay holes, and extents shared with another file stay shared.
step_result write_range_to_blocks(const char *device, int out, const struct stat &status,
                                  const wanted_content &wanted, byte_range range);

#endif
