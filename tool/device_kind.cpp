// SPDX-License-Identifier: Apache-2.0
#include "tool/device_kind.h"

#include "tool/sysfs_attribute.h"
#include "tool/ubi_writer.h"

#include <linux/fs.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>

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
