// SPDX-License-Identifier: Apache-2.0
// Moving bytes between descriptors: inside the kernel where it can, else through a
// buffer, which meets any fault itself so that a read and a write fault stay apart.
#ifndef TOOL_FILES_FILE_COPY_H
#define TOOL_FILES_FILE_COPY_H

#include "tool/basics/failure.h"
#include "tool/basics/progress.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

class content_digest;

inline constexpr std::size_t copy_block_size = 1 << 17;
inline constexpr std::uint64_t to_the_end = std::numeric_limits<std::uint64_t>::max();

// 32-bit boards too: every offset below is 64 bits wide.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

// `position` as a file offset. One that off_t cannot hold becomes -1, which every system
// call refuses (EINVAL), so it is met as a fault rather than cut to another position.
off_t file_offset(std::uint64_t position);

// The messages of a copy's faults; each ends the run with status 1.
struct copy_messages {
  const char *read_error;
  const char *write_error;
};

// Reads `size` bytes at `offset`, fewer only where the file ends; -1 on a fault.
ssize_t read_at(int fd, char *buffer, std::size_t size, std::uint64_t offset);

// Writes all `size` bytes at `offset`; false on a fault.
bool write_at(int fd, const char *buffer, std::size_t size, std::uint64_t offset);

// Syncs what `fd` holds to stable storage. Objects such as /dev/null cannot be synced;
// that is no failure of the data.
bool sync_fd(int fd);

// Bytes [start, end) of a file that hold data; the bytes between extents are holes.
struct data_extent {
  std::uint64_t start;
  std::uint64_t end;
};

// The first data extent at or after `from`, within the first `size` bytes of `fd`; none
// when only holes are left. A file that cannot tell its holes is all data.
std::optional<data_extent> next_data_extent(int fd, std::uint64_t from, std::uint64_t size);

// Copies bytes [offset, end) of `in` to the same offsets of `out`, stopping early where
// `in` ends. Advances `offset` past what was copied. A `meter` hears of every step, and
// the steps are then short enough for it to move a few times a second.
step_result copy_range(int in, int out, std::uint64_t &offset, std::uint64_t end,
                       const copy_messages &messages, progress_meter *meter = nullptr);

// Copies the whole device open on `device` (status `status`) into `backup`; `length`
// receives the backup's length. An image's holes stay holes, and an image whose size
// changed while it was copied was being written by someone else: its copy is no backup.
// A `digest` of a device node (never of an image) hears every byte copied.
step_result copy_device(int device, const struct stat &status, int backup, std::uint64_t &length,
                        progress_meter *meter, content_digest *digest = nullptr);

#endif
