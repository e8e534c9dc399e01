// SPDX-License-Identifier: Apache-2.0
#include "tool/device/ubi_volume_facts.h"

#include "tool/basics/sysfs_attribute.h"

#include <mtd/ubi-user.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace {

// The path of one attribute in the volume's sysfs folder.
std::string volume_attribute_path(const struct stat &status, const char *name) {
  return sysfs_folder(status) + "/" + name;
}

} // namespace

bool is_ubi_volume(int fd, const struct stat &status) {
  std::int32_t eraseblock = 0;
  if (ioctl(fd, UBI_IOCEBISMAP, &eraseblock) >= 0) {
    return true;
  }
  // A volume whose update was cut short refuses the request until it is written again;
  // its sysfs folder says so.
  return errno == EBADF && ubi_update_unfinished(status);
}

std::optional<std::uint64_t> ubi_volume_size(const struct stat &status) {
  return sysfs_number(volume_attribute_path(status, "data_bytes"));
}

std::optional<std::uint64_t> ubi_eraseblock_size(const struct stat &status) {
  const std::optional<std::uint64_t> size =
      sysfs_number(volume_attribute_path(status, "usable_eb_size"));
  return size && *size > 0 ? size : std::nullopt;
}

std::optional<std::string> ubi_volume_type(const struct stat &status) {
  return sysfs_line(volume_attribute_path(status, "type"));
}

std::optional<std::uint64_t> ubi_update_marker(const struct stat &status) {
  return sysfs_number(volume_attribute_path(status, "upd_marker"));
}

bool ubi_update_unfinished(const struct stat &status) {
  return ubi_update_marker(status) == 1;
}
