// SPDX-License-Identifier: Apache-2.0
// Writing onto image files and block devices: whole blocks in place, only those that
// differ.
#ifndef TOOL_MEDIA_BLOCK_DEVICE_H
#define TOOL_MEDIA_BLOCK_DEVICE_H

#include "tool/basics/byte_range.h"
#include "tool/basics/failure.h"
#include "tool/basics/wanted_content.h"
#include "tool/device/device.h"

#include <sys/stat.h>

#include <cstdint>

// The bytes that a write onto `range` of a device of `length` bytes may leave neither old
// nor new when it is cut short. Sectors are written whole, so a range within the field,
// which lies in one sector, is left old or new in any mix of them; any other range puts
// its 4 KiB blocks at risk.
write_risk block_range_at_risk(std::uint64_t length, byte_range range);

// Makes the 4 KiB blocks of `range` that `out` (open for reading and writing on `device`,
// whose status is `status`) holds otherwise hold `wanted`, clipped to its length; syncs
// and reads them back from the medium. Blocks that already hold it are not written: an
// image's holes stay holes, and extents shared with another file stay shared.
step_result write_range_to_blocks(const char *device, int out, const struct stat &status,
                                  const wanted_content &wanted, byte_range range);

#endif
