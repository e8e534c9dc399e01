#include "tool/read_back.h"

#include "tool/backup.h"
#include "tool/file_copy.h"
#include "tool/unique_fd.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace {

// O_DIRECT needs the buffer, the offset and the length aligned to the device's logical
// block size; a page is a multiple of every common one.
constexpr std::size_t least_direct_alignment = 4096;

struct free_deleter {
  void operator()(char *bytes) const { std::free(bytes); }
};

std::size_t round_up(std::size_t size, std::size_t alignment) {
  return (size + alignment - 1) / alignment * alignment;
}

// Opens the path again for direct reads, and only if it is still the device written.
unique_fd open_direct(const char *device, const struct stat &status) {
  unique_fd direct(open(device, O_RDONLY | O_DIRECT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat now {};
  if (direct.valid() && (fstat(direct.get(), &now) != 0 || !same_file(now, status))) {
    errno = ENODEV;
    return unique_fd();
  }
  return direct;
}

// Compares through a direct read; none when the file system does not take direct reads.
std::optional<bool> direct_read_matches(int direct, std::span<const char> expected,
                                        std::uint64_t offset, std::size_t alignment) {
  if (offset % alignment != 0) {
    return std::nullopt;
  }
  const std::size_t length = round_up(expected.size(), alignment);
  const std::unique_ptr<char, free_deleter> buffer(
      static_cast<char *>(std::aligned_alloc(alignment, length)));
  if (!buffer) {
    return false;
  }
  ssize_t got = 0;
  do {
    got = pread(direct, buffer.get(), length, file_offset(offset));
  } while (got < 0 && errno == EINTR);
  if (got < 0 && errno == EINVAL) {
    return std::nullopt;
  }
  return got >= static_cast<ssize_t>(expected.size()) &&
         std::memcmp(buffer.get(), expected.data(), expected.size()) == 0;
}

bool read_matches(int fd, std::span<const char> expected, std::uint64_t offset) {
  std::vector<char> bytes(expected.size());
  return read_at(fd, bytes.data(), bytes.size(), offset) == static_cast<ssize_t>(expected.size()) &&
         std::equal(bytes.begin(), bytes.end(), expected.begin());
}

std::size_t block_device_alignment(int fd) {
  int logical_block_size = 0;
  if (ioctl(fd, BLKSSZGET, &logical_block_size) != 0 || logical_block_size <= 0) {
    return least_direct_alignment;
  }
  return std::max(least_direct_alignment, static_cast<std::size_t>(logical_block_size));
}

bool block_device_holds(const char *device, const struct stat &status,
                        std::span<const char> expected, std::uint64_t offset) {
  const unique_fd direct = open_direct(device, status);
  if (!direct.valid()) {
    return false;
  }
  return direct_read_matches(direct.get(), expected, offset, block_device_alignment(direct.get()))
      .value_or(false);
}

bool image_file_holds(const char *device, int written, const struct stat &status,
                      std::span<const char> expected, std::uint64_t offset) {
  const unique_fd direct = open_direct(device, status);
  if (direct.valid()) {
    if (const std::optional<bool> matches =
            direct_read_matches(direct.get(), expected, offset, least_direct_alignment)) {
      return *matches;
    }
  } else if (errno != EINVAL) {
    return false;
  }
  // No direct reads on this file system: the synced, so clean, block is dropped from the
  // cache, and the next read of it goes to the medium.
  return posix_fadvise(written, file_offset(offset), file_offset(expected.size()),
                       POSIX_FADV_DONTNEED) == 0 &&
         read_matches(written, expected, offset);
}

} // namespace

bool medium_holds(const char *device, int written, const struct stat &status,
                  std::span<const char> expected, std::uint64_t offset) {
  if (expected.empty()) {
    return true;
  }
  if (S_ISBLK(status.st_mode)) {
    return block_device_holds(device, status, expected, offset);
  }
  if (S_ISREG(status.st_mode)) {
    return image_file_holds(device, written, status, expected, offset);
  }
  return read_matches(written, expected, offset);
}
