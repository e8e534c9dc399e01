// SPDX-License-Identifier: Apache-2.0
#include "tool/device.h"

#include "tool/sysfs_attribute.h"
#include "tool/ubi_writer.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

namespace {

// The MTD request gives a chip's size in 32 bits; sysfs has chips past 4 GiB whole.
std::optional<std::uint64_t> flash_size(int fd, const struct stat &status) {
  if (const std::optional<std::uint64_t> size = sysfs_number(sysfs_folder(status) + "/size")) {
    return size;
  }
  mtd_info_user info{};
  if (ioctl(fd, MEMGETINFO, &info) == 0) {
    return info.size;
  }
  return std::nullopt;
}

} // namespace

device_kind kind_of_device(int fd, const struct stat &status) {
  if (S_ISREG(status.st_mode)) {
    return device_kind::image_file;
  }
  if (S_ISBLK(status.st_mode)) {
    return device_kind::block_device;
  }
  // Only the MTD driver answers this request; other character devices refuse it.
  mtd_info_user info{};
  if (S_ISCHR(status.st_mode) && ioctl(fd, MEMGETINFO, &info) == 0) {
    return device_kind::raw_flash;
  }
  if (S_ISCHR(status.st_mode) && is_ubi_volume(fd, status)) {
    return device_kind::ubi_volume;
  }
  return device_kind::other;
}

std::optional<std::uint64_t> known_size(int fd, const struct stat &status) {
  switch (kind_of_device(fd, status)) {
  case device_kind::image_file:
    return static_cast<std::uint64_t>(status.st_size);
  case device_kind::block_device: {
    std::uint64_t size = 0;
    return ioctl(fd, BLKGETSIZE64, &size) == 0 ? std::optional(size) : std::nullopt;
  }
  case device_kind::raw_flash:
    return flash_size(fd, status);
  case device_kind::ubi_volume:
    return ubi_volume_size(status);
  case device_kind::other:
    break;
  }
  return std::nullopt;
}

bool same_file(const struct stat &a, const struct stat &b) {
  const bool both_devices =
      (S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode)) || (S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode));
  const bool same_type = (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
  return (same_type && a.st_dev == b.st_dev && a.st_ino == b.st_ino) ||
         (both_devices && a.st_rdev == b.st_rdev);
}

namespace {

bool is_read_only_block_device(int fd, const struct stat &status) {
  int read_only = 0;
  return S_ISBLK(status.st_mode) && ioctl(fd, BLKROGET, &read_only) == 0 && read_only != 0;
}

// Whether what was opened at the path may be written: the very file or device that was
// backed up, an image still as long as its backup, a device that takes writes.
bool may_write(int fd, const struct stat &backed_up, std::uint64_t length) {
  struct stat status {};
  return fstat(fd, &status) == 0 && same_file(status, backed_up) &&
         (!S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) == length) &&
         !is_read_only_block_device(fd, status);
}

} // namespace

// Opens the device for writing in place, and for reading the stamp back: never created,
// never truncated, so an interrupted write-back cannot shorten an image and a mistyped
// path makes no file. Opened without blocking (a FIFO put at the path) and without becoming the
// controlling terminal (a terminal put there), then checked before anything is written.
unique_fd open_device_for_writing(const char *device, const struct stat &backed_up,
                                  std::uint64_t length) {
  unique_fd out(open(device, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!out.valid() || !may_write(out.get(), backed_up, length)) {
    return unique_fd();
  }
  const int flags = fcntl(out.get(), F_GETFL);
  if (flags < 0 || fcntl(out.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return unique_fd();
  }
  return out;
}

// Opens the device for the backup. The open neither blocks (a FIFO at the path) nor
// adopts a terminal; whatever is not a device to stamp is refused before anything is
// created, so the previous backup stays.
unique_fd open_device_for_reading(const char *device, struct stat &status) {
  unique_fd in(open(device, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in.valid() || fstat(in.get(), &status) != 0 ||
      kind_of_device(in.get(), status) == device_kind::other) {
    return unique_fd();
  }
  const int flags = fcntl(in.get(), F_GETFL);
  if (flags < 0 || fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return unique_fd();
  }
  return in;
}

// A descriptor that holds the file open on `fd` (path `device`, status `status`) without
// reading or writing it: O_PATH opens no device. Reached through /proc, so that it is that
// very file; where /proc is not mounted, through the path, and only if it is still that
// file.
unique_fd pin(int fd, const char *device, const struct stat &status) {
  unique_fd pinned(open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_PATH | O_CLOEXEC));
  if (pinned.valid()) {
    return pinned;
  }
  pinned = unique_fd(open(device, O_PATH | O_CLOEXEC));
  struct stat now {};
  if (!pinned.valid() || fstat(pinned.get(), &now) != 0 || !same_file(now, status)) {
    return unique_fd();
  }
  return pinned;
}
