// SPDX-License-Identifier: Apache-2.0
#include "tool/basics/file_io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

off_t file_offset(std::uint64_t position) {
  constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  return position > largest ? -1 : static_cast<off_t>(position);
}

bool sync_fd(int fd) {
  return fsync(fd) == 0 || errno == EINVAL || errno == ENOTSUP;
}

ssize_t read_at(int fd, char *buffer, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = pread(fd, buffer + done, size - done, file_offset(offset + done));
    if (got < 0) {
      // The bytes read before the fault are handed over; the next read meets it again.
      return done > 0 ? static_cast<ssize_t>(done) : -1;
    }
    if (got == 0) {
      break;
    }
    done += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

bool write_at(int fd, const char *buffer, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t put = pwrite(fd, buffer + done, size - done, file_offset(offset + done));
    if (put <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(put);
  }
  return true;
}

std::optional<data_extent> next_data_extent(int fd, std::uint64_t from, std::uint64_t size) {
  if (from >= size) {
    return std::nullopt;
  }
  const off_t data = lseek(fd, file_offset(from), SEEK_DATA);
  if (data < 0) {
    // ENXIO: only a hole is left. Anything else: no hole can be told, so all is data.
    return errno == ENXIO ? std::nullopt : std::optional<data_extent>({from, size});
  }
  const off_t hole = lseek(fd, data, SEEK_HOLE);
  const auto start = static_cast<std::uint64_t>(data);
  const std::uint64_t end = hole < 0 ? size : std::min(static_cast<std::uint64_t>(hole), size);
  if (start >= end) {
    return std::nullopt;
  }
  return data_extent{start, end};
}

std::uint64_t data_cursor::next_data(std::uint64_t at) {
  if (current_ && at < current_->end) {
    return std::max(at, current_->start);
  }
  if (!only_holes_left_) {
    current_ = next_data_extent(fd_, at, size_);
    only_holes_left_ = !current_;
  }
  return current_ ? std::max(at, current_->start) : size_;
}

bool failed_to_read(int error) {
  return error != EACCES && error != EPERM && error != ELOOP && error != ENXIO &&
         error != EWOULDBLOCK && error != ETXTBSY;
}

std::vector<char> read_bytes(int fd, byte_range range) {
  std::vector<char> bytes(static_cast<std::size_t>(range.end - range.start));
  if (read_at(fd, bytes.data(), bytes.size(), range.start) != static_cast<ssize_t>(bytes.size())) {
    bytes.clear();
  }
  return bytes;
}
