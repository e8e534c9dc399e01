// SPDX-License-Identifier: Apache-2.0
// Moving bytes between descriptors: inside the kernel where it can, else through a
// buffer, which meets any fault itself so that a read and a write fault stay apart.
#ifndef TOOL_FILES_FILE_COPY_H
#define TOOL_FILES_FILE_COPY_H

#include "tool/basics/failure.h"
#include "tool/basics/file_io.h"
#include "tool/basics/progress.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

class content_digest;
class sealed_digest;

// The messages of a copy's faults; each ends the run with status 1.
struct copy_messages {
  const char *read_error;
  const char *write_error;
};

// Copies bytes [offset, end) of `in` to the same offsets of `out`, stopping early where
// `in` ends. Advances `offset` past what was copied. A `meter` hears of every step, and
// the steps are then short enough for it to move a few times a second.
step_result copy_range(int in, int out, std::uint64_t &offset, std::uint64_t end,
                       const copy_messages &messages, progress_meter *meter = nullptr);

// Copies the whole device open on `device` (status `status`) into `backup`, and returns
// the backup's length. An image's holes stay holes, and an image whose size
// changed while it was copied was being written by someone else: its copy is no backup.
// A `digest` of a device node (never of an image) hears every byte copied, and so does a
// `sealing` digest.
outcome<std::uint64_t> copy_device(int device, const struct stat &status, int backup,
                                   progress_meter *meter, content_digest *digest = nullptr,
                                   sealed_digest *sealing = nullptr);

#endif
