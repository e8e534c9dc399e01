// SPDX-License-Identifier: Apache-2.0
#include "tool/loop_device.h"

#include "tool/sysfs_attribute.h"
#include "tool/unique_fd.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>

namespace {

// Loops stacked deeper than this are not followed.
constexpr int deepest_stack = 8;

// The loop driver reports its backing file's device number in the kernel's own 32-bit
// encoding, which differs from dev_t's for large minors.
dev_t decode_kernel_dev(std::uint64_t encoded) {
  const auto major_number = static_cast<unsigned>((encoded & 0xfff00) >> 8);
  const auto minor_number = static_cast<unsigned>((encoded & 0xff) | ((encoded >> 12) & 0xfff00));
  return makedev(major_number, minor_number);
}

std::optional<loop_info64> loop_status(int device) {
  loop_info64 info{};
  if (ioctl(device, LOOP_GET_STATUS64, &info) != 0) {
    return std::nullopt;
  }
  return info;
}

// The status request cuts the name to 63 bytes; sysfs has it whole.
std::string backing_file_path(const struct stat &status) {
  return sysfs_line(sysfs_folder(status) + "/loop/backing_file").value_or("");
}

} // namespace

bool loop_device_backed_by(int device, const struct stat &file) {
  unique_fd layer;
  int fd = device;
  for (int depth = 0; depth < deepest_stack; ++depth) {
    const std::optional<loop_info64> info = loop_status(fd);
    struct stat status {};
    if (!info || fstat(fd, &status) != 0) {
      return false;
    }
    const dev_t backing_device = decode_kernel_dev(info->lo_device);
    if (backing_device == file.st_dev && info->lo_inode == file.st_ino) {
      return true;
    }
    // A loop over a loop: the layer below is the block device the kernel names, if it
    // still is the very node behind this one.
    unique_fd below(open(backing_file_path(status).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat below_status {};
    if (!below.valid() || fstat(below.get(), &below_status) != 0 ||
        !S_ISBLK(below_status.st_mode) || below_status.st_dev != backing_device ||
        below_status.st_ino != info->lo_inode) {
      return false;
    }
    layer = std::move(below);
    fd = layer.get();
  }
  return false;
}

std::optional<loop_backing> buffered_loop_backing(int device, const struct stat &status) {
  if (!S_ISBLK(status.st_mode)) {
    return std::nullopt;
  }
  const std::optional<loop_info64> info = loop_status(device);
  if (!info || (info->lo_flags & LO_FLAGS_DIRECT_IO) != 0) {
    return std::nullopt;
  }
  return loop_backing{backing_file_path(status), info->lo_offset,
                      decode_kernel_dev(info->lo_device), static_cast<ino_t>(info->lo_inode)};
}
