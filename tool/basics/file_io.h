// SPDX-License-Identifier: Apache-2.0
// Reading and writing a descriptor at an offset, whole or not at all, with 64-bit
// offsets on every board.
#ifndef TOOL_BASICS_FILE_IO_H
#define TOOL_BASICS_FILE_IO_H

#include "tool/basics/byte_range.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

inline constexpr std::size_t copy_block_size = 1 << 17;
inline constexpr std::uint64_t to_the_end = std::numeric_limits<std::uint64_t>::max();

// 32-bit boards too: every offset below is 64 bits wide.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

// `position` as a file offset. One that off_t cannot hold becomes -1, which every system
// call refuses (EINVAL), so it is met as a fault rather than cut to another position.
off_t file_offset(std::uint64_t position);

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

// Where a file's data lies, for a reading that moves forward through it: the file system
// is asked once per data extent, not once per read (on tmpfs a question about a hole
// walks the file's pages to its end, so a question per read makes a pass quadratic).
class data_cursor {
public:
  data_cursor(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

  // The first byte at or after `at` that holds data, or the size where only holes are
  // left; `at` never goes back.
  std::uint64_t next_data(std::uint64_t at);

private:
  int fd_;
  std::uint64_t size_;
  std::optional<data_extent> current_;
  bool only_holes_left_ = false;
};

// Whether an open of a regular file that failed with `error` failed to read what is there
// (an I/O error, a lack of memory or descriptors, a file gone meanwhile), rather than
// found a file that this user may not open.
bool failed_to_read(int error);

// Bytes `range` of `fd`; empty where they cannot all be read.
std::vector<char> read_bytes(int fd, byte_range range);

#endif
