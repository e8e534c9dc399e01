// SPDX-License-Identifier: Apache-2.0
// The write-back on image files and block devices: the field's block written in place.
#ifndef TOOL_BLOCK_WRITER_H
#define TOOL_BLOCK_WRITER_H

#include "tool/failure.h"
#include "tool/version_field.h"

#include <sys/stat.h>

#include <cstdint>

// Writes the 4 KiB block of the backup that holds the field, stamped and clipped to the
// backup's `length`, onto `out` (open for reading and writing on `device`, whose status
// is `status`), syncs it and reads it back from the medium.
step_result write_field_block(const char *device, int out, const struct stat &status, int backup,
                              std::uint64_t length, const version_field &field);

#endif
