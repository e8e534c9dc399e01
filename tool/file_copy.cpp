#include "tool/file_copy.h"

#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace {

constexpr std::uint64_t most_per_call = std::uint64_t{1} << 30;

std::size_t chunk(std::uint64_t offset, std::uint64_t end, std::uint64_t most) {
  return static_cast<std::size_t>(std::min(end - offset, most));
}

// Moves bytes with sendfile, which also reads block devices. Returns false when the
// kernel cannot do it or meets a fault, leaving the rest to the buffered copy.
bool copy_with_sendfile(int in, int out, std::uint64_t &offset, std::uint64_t end) {
  if (lseek(out, static_cast<off_t>(offset), SEEK_SET) < 0) {
    return false;
  }
  while (offset < end) {
    auto position = static_cast<off_t>(offset);
    const ssize_t moved = sendfile(out, in, &position, chunk(offset, end, most_per_call));
    if (moved < 0) {
      return false;
    }
    if (moved == 0) {
      break;
    }
    offset += static_cast<std::uint64_t>(moved);
  }
  return true;
}

step_result copy_through_buffer(int in, int out, std::uint64_t &offset, std::uint64_t end,
                                const copy_messages &messages) {
  const auto buffer = std::make_unique<char[]>(copy_block_size);
  while (offset < end) {
    const ssize_t got = read_at(in, buffer.get(), chunk(offset, end, copy_block_size), offset);
    if (got < 0) {
      return io_failure(messages.read_error);
    }
    if (got == 0) {
      break;
    }
    if (!write_at(out, buffer.get(), static_cast<std::size_t>(got), offset)) {
      return io_failure(messages.write_error);
    }
    offset += static_cast<std::uint64_t>(got);
  }
  return {};
}

} // namespace

bool sync_fd(int fd) {
  return fsync(fd) == 0 || errno == EINVAL || errno == ENOTSUP;
}

ssize_t read_at(int fd, char *buffer, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = pread(fd, buffer + done, size - done, static_cast<off_t>(offset + done));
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
    const ssize_t put = pwrite(fd, buffer + done, size - done, static_cast<off_t>(offset + done));
    if (put <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(put);
  }
  return true;
}

step_result copy_range(int in, int out, std::uint64_t &offset, std::uint64_t end,
                       const copy_messages &messages) {
  if (copy_with_sendfile(in, out, offset, end)) {
    return {};
  }
  return copy_through_buffer(in, out, offset, end, messages);
}
