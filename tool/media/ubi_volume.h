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

// Whether the character device open on `fd` (status `status`) is a UBI volume: it
// answers a request that only volumes take, and that changes nothing, or it is a volume
// whose update was cut short.
bool is_ubi_volume(int fd, const struct stat &status);

// The volume's size as reading gives it: the reserved eraseblocks of a dynamic volume,
// the data of a static one.
std::optional<std::uint64_t> ubi_volume_size(const struct stat &status);

// The size of the volume's logical eraseblocks (status `status`); none where it cannot be
// read.
std::optional<std::uint64_t> ubi_eraseblock_size(const struct stat &status);

// Finds the bytes that a write onto `range` of the volume (status `status`, `length`
// bytes) may leave neither old nor new when it is cut short: a static volume is
// rewritten whole, while each of a dynamic volume's eraseblocks is changed in one atomic
// step, so there only a range over more than one eraseblock is at risk. False where the
// volume's type or layout cannot be read: then nothing is known to be safe.
bool ubi_range_at_risk(const struct stat &status, std::uint64_t length, byte_range range,
                       std::optional<byte_range> &at_risk);

// Whether the update of the volume (status `status`) was cut short: it then reads
// nothing until it is written whole again.
bool ubi_update_unfinished(const struct stat &status);

// Makes `range` of the UBI volume open on `out` (status `status`) hold `wanted`: on a
// dynamic volume each logical eraseblock of the range that holds anything else is
// replaced atomically, on a static one the volume is updated whole where the range
// differs. What was written is read back.
step_result write_range_to_ubi_volume(int out, const struct stat &status,
                                      const wanted_content &wanted, byte_range range);

#endif
