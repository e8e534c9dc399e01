// SPDX-License-Identifier: Apache-2.0
#include "tool/media/block_read_back.h"

#include "tool/basics/byte_range.h"
#include "tool/basics/file_io.h"
#include "tool/basics/interrupt_cleanup.h"
#include "tool/basics/unique_fd.h"
#include "tool/device/device.h"
#include "tool/device/device_stack.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/statfs.h>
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

// The cache of a backing file is looked at through mappings of this size at the most,
// which a 32-bit board's address space has room for.
constexpr std::uint64_t largest_window = std::uint64_t{64} << 20;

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

// Whether any page of bytes [offset, offset + length) of `fd` is in the page cache. A
// page mapped by another process stays there when dropped, and a read then comes from
// it. A file that cannot be mapped cannot be mapped by anyone else either.
bool still_cached(int fd, std::uint64_t offset, std::uint64_t length) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::uint64_t start = offset / page * page;
  const std::uint64_t end = offset + length;
  while (start < end) {
    const std::size_t window = static_cast<std::size_t>(std::min(end - start, largest_window));
    void *const mapped = mmap(nullptr, window, PROT_READ, MAP_SHARED, fd, file_offset(start));
    if (mapped == MAP_FAILED) {
      return false;
    }
    std::vector<unsigned char> resident((window + page - 1) / page);
    const bool told = mincore(mapped, window, resident.data()) == 0;
    munmap(mapped, window);
    if (!told || std::any_of(resident.begin(), resident.end(),
                             [](unsigned char pages) { return (pages & 1) != 0; })) {
      return true;
    }
    start += window;
  }
  return false;
}

// Whether the page cache is the medium itself, as for a file on tmpfs or ramfs: there is
// nothing past it to read, and nothing of it can be dropped. (A device node lies on
// tmpfs too, but its cache is the device's.)
bool cache_is_the_medium(int fd) {
  struct stat status {};
  struct statfs file_system {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || fstatfs(fd, &file_system) != 0) {
    return false;
  }
  // The magic is a 32-bit number, in a signed word as narrow as that on 32-bit boards.
  const auto magic = static_cast<std::uint32_t>(file_system.f_type);
  return magic == TMPFS_MAGIC || magic == RAMFS_MAGIC;
}

// Bytes [offset, offset + length) rounded out to whole folios of the largest size, within
// the first `size` bytes where that is known. A drop takes only the folios that lie
// wholly inside its range, and a file system may keep a file in folios of up to 2 MiB
// (a PMD of 4 KiB pages): a drop of the block alone would leave the folio around it.
byte_range whole_folios_around(std::uint64_t offset, std::uint64_t length,
                               std::optional<std::uint64_t> size) {
  constexpr std::uint64_t largest_folio = std::uint64_t{2} << 20;
  const std::uint64_t start = offset / largest_folio * largest_folio;
  std::uint64_t end = (offset + length + largest_folio - 1) / largest_folio * largest_folio;
  if (size && *size > offset + length) {
    end = std::min(end, *size);
  }
  return {start, end};
}

// Takes bytes [offset, offset + length) of `fd` out of the page cache, so that the next
// read of them goes to the medium; false where they stay. The folios around them are
// written out first, so that none stays for dirty bytes of its own.
bool drop_from_cache(int fd, std::uint64_t offset, std::uint64_t length) {
  if (cache_is_the_medium(fd)) {
    return true;
  }
  constexpr unsigned written_out =
      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  struct stat status {};
  const std::optional<std::uint64_t> file_size =
      fstat(fd, &status) == 0 ? known_size(fd, status) : std::nullopt;
  const byte_range around = whole_folios_around(offset, length, file_size);
  const off_t start = file_offset(around.start);
  const off_t size = file_offset(around.end - around.start);
  return sync_file_range(fd, start, size, written_out) == 0 &&
         posix_fadvise(fd, start, size, POSIX_FADV_DONTNEED) == 0 &&
         !still_cached(fd, offset, length);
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
  return drop_from_cache(synced, offset, expected.size()) && read_matches(synced, expected, offset);
}

std::uint64_t layer_length(const stack_layer &layer) {
  std::uint64_t length = 0;
  if (S_ISBLK(layer.status.st_mode)) {
    return ioctl(layer.fd.get(), BLKGETSIZE64, &length) == 0 ? length : 0;
  }
  return static_cast<std::uint64_t>(layer.status.st_size);
}

// A buffered loop device reads its backing file through that file's page cache, which
// still holds what was just written whatever the medium kept. Where that cache cannot be
// passed otherwise, the loop is switched to direct I/O for the read-back, and back once
// read, as its user set it. The ending signals wait while a loop is switched, a read of
// one block: a system device's setting must not stay changed by a run that was stopped.
class loops_read_directly {
public:
  loops_read_directly() = default;
  loops_read_directly(const loops_read_directly &) = delete;
  loops_read_directly &operator=(const loops_read_directly &) = delete;
  ~loops_read_directly() { switch_back(); }

  // False where the loop's backing file refuses direct I/O (a file system without it,
  // an offset or block size that does not fit).
  bool switch_to_direct(int loop) {
    if (!held_) {
      held_.emplace();
    }
    if (ioctl(loop, LOOP_SET_DIRECT_IO, 1) != 0) {
      if (switched_.empty()) {
        held_.reset();
      }
      return false;
    }
    switched_.push_back(loop);
    return true;
  }

  // Puts every switched loop back to buffered I/O; false where one refused, which then
  // is not as its user set it.
  bool switch_back() {
    bool all_back = true;
    for (const int loop : switched_) {
      all_back = ioctl(loop, LOOP_SET_DIRECT_IO, 0) == 0 && all_back;
    }
    switched_.clear();
    held_.reset();
    return all_back;
  }

private:
  std::vector<int> switched_;
  std::optional<interrupts_held> held_;
};

// Takes the block that `layer` holds of the top device out of its cache, synced first;
// the whole file where its place is not known.
bool drop_layer_cache(const stack_layer &layer, std::uint64_t length) {
  const int fd = layer.fd.get();
  if (!layer.offset) {
    return sync_fd(fd) && drop_from_cache(fd, 0, layer_length(layer));
  }
  return drop_from_cache(fd, *layer.offset, length);
}

// Makes every buffered loop in `stack` read the block of `length` bytes that the stack
// was built for from its medium: the block is dropped from its backing file's cache,
// which costs next to nothing; where that file cannot be reached by its path or the
// block stays cached, the loop is switched to direct I/O, which stalls its queue twice.
// False where a loop can be passed neither way.
bool pass_loop_caches(const std::vector<stack_layer> &stack, std::uint64_t length,
                      loops_read_directly &loops) {
  for (const stack_layer &layer : stack) {
    if (!is_buffered_loop(layer) ||
        (layer.backing != no_layer && drop_layer_cache(stack[layer.backing], length)) ||
        loops.switch_to_direct(layer.fd.get())) {
      continue;
    }
    return false;
  }
  return true;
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
  const std::vector<stack_layer> stack = device_stack(written, status, offset);
  loops_read_directly loops;
  const bool holds = pass_loop_caches(stack, expected.size(), loops) &&
                     holds_past_the_cache(device, written, status, expected, offset);
  return loops.switch_back() && holds;
}
