#include "tool/device_kind.h"

#include <mtd/mtd-user.h>
#include <sys/ioctl.h>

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
  return device_kind::other;
}
