// SPDX-License-Identifier: Apache-2.0
#include "tool/read_back.h"

#include "tool/device.h"
#include "tool/file_copy.h"
#include "tool/loop_device.h"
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

// Opens the path again for direct reads. None when the file system refuses direct I/O
// (`refused` is then set) or when the path no longer names the file written.
unique_fd open_direct(const char *path, const struct stat &status, bool &refused) {
  refused = false;
  unique_fd direct(open(path, O_RDONLY | O_DIRECT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!direct.valid()) {
    refused = true;
    return direct;
  }
  struct stat now {};
  if (fstat(direct.get(), &now) != 0 || !same_file(now, status)) {
    return unique_fd();
  }
  return direct;
}

// Compares through a direct read; none when the read is refused, whatever the reason
// (EINVAL, EOPNOTSUPP, EIO from a file system that has no direct path).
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
  if (got < 0) {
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

std::size_t direct_alignment(int fd, const struct stat &status) {
  int logical_block_size = 0;
  if (!S_ISBLK(status.st_mode) || ioctl(fd, BLKSSZGET, &logical_block_size) != 0 ||
      logical_block_size <= 0) {
    return least_direct_alignment;
  }
  return std::max(least_direct_alignment, static_cast<std::size_t>(logical_block_size));
}

// Whether the synced file or block device at `path`, open on `synced`, holds `expected`
// at `offset` past the page cache: read directly where direct I/O is taken, else the
// clean block is dropped from the cache and read again, which then goes to the medium.
bool holds_past_the_cache(const char *path, int synced, const struct stat &status,
                          std::span<const char> expected, std::uint64_t offset) {
  bool refused = false;
  const unique_fd direct = open_direct(path, status, refused);
  if (direct.valid()) {
    if (const std::optional<bool> matches = direct_read_matches(
            direct.get(), expected, offset, direct_alignment(direct.get(), status))) {
      return *matches;
    }
  } else if (!refused) {
    return false;
  }
  return posix_fadvise(synced, file_offset(offset), file_offset(expected.size()),
                       POSIX_FADV_DONTNEED) == 0 &&
         read_matches(synced, expected, offset);
}

// A loop device without direct I/O is served from its backing file's page cache, so
// its own direct read can pass while the medium under that file kept nothing: the
// backing file is read past its cache too.
bool backing_file_holds(const loop_backing &backing, std::span<const char> expected,
                        std::uint64_t offset) {
  const unique_fd file(open(backing.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat status {};
  if (!file.valid() || fstat(file.get(), &status) != 0 || status.st_dev != backing.file_device ||
      status.st_ino != backing.file_inode) {
    return false;
  }
  return holds_past_the_cache(backing.path.c_str(), file.get(), status, expected,
                              backing.offset + offset);
}

} // namespace

bool medium_holds(const char *device, int written, const struct stat &status,
                  std::span<const char> expected, std::uint64_t offset) {
  if (expected.empty()) {
    return true;
  }
  if (!S_ISBLK(status.st_mode) && !S_ISREG(status.st_mode)) {
    return read_matches(written, expected, offset);
  }
  if (!holds_past_the_cache(device, written, status, expected, offset)) {
    return false;
  }
  const std::optional<loop_backing> backing = buffered_loop_backing(written, status);
  return !backing || backing_file_holds(*backing, expected, offset);
}
