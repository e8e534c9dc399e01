// SPDX-License-Identifier: Apache-2.0
// The write-back on UBI volumes: a volume takes writes only through UBI's own requests.
#ifndef TOOL_MEDIA_UBI_VOLUME_H
#define TOOL_MEDIA_UBI_VOLUME_H

#include "tool/basics/byte_range.h"
#include "tool/basics/failure.h"
#include "tool/basics/wanted_content.h"

#include <sys/stat.h>

#include <cstdint>
#include <optional>

// The bytes that a write onto `range` of the volume (status `status`, `length` bytes) may
// leave neither old nor new when it is cut short: a static volume is rewritten whole,
// while each of a dynamic volume's eraseblocks is changed in one atomic step, so there
// only a range over more than one eraseblock is at risk. Not known where the volume's
// type or layout cannot be read.
write_risk ubi_range_at_risk(const struct stat &status, std::uint64_t length, byte_range range);

// Makes `range` of the UBI volume open on `out` (status `status`) hold `wanted`: on a
// dynamic volume each logical eraseblock of the range that holds anything else is
// replaced atomically, on a static one the volume is updated whole where the range
// differs. What was written is read back.
step_result write_range_to_ubi_volume(int out, const struct stat &status,
                                      const wanted_content &wanted, byte_range range);

#endif
