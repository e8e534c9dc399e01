// SPDX-License-Identifier: Apache-2.0
#include "tool/device/board_identity.h"

#include "tool/basics/shown_text.h"
#include "tool/basics/sysfs_attribute.h"

#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace {

// A serial's attribute, where it lies: the disk's own (virtio, NVMe, SCSI), its
// device's (an MMC card's CID and serial, a SCSI disk's WWID).
constexpr std::array<const char *, 5> serial_attributes = {"serial", "wwid", "device/cid",
                                                           "device/serial", "device/wwid"};

// How far above a disk's device a USB device's serial may lie: interface, target,
// host, interface, device.
constexpr int levels_up = 6;

// The attribute at `path`: none where there is none, a failure where it is there but
// cannot be read.
struct attribute {
  bool unreadable = false;
  std::optional<std::string> value;
};

attribute read_attribute(const std::string &path) {
  if (access(path.c_str(), F_OK) != 0) {
    return {errno != ENOENT && errno != ENOTDIR, std::nullopt};
  }
  std::optional<std::string> value = sysfs_line(path);
  if (!value) {
    return {true, std::nullopt};
  }
  return {false, value->empty() ? std::nullopt : value};
}

std::optional<std::string> real_path(const std::string &path) {
  const std::unique_ptr<char, void (*)(void *)> resolved(realpath(path.c_str(), nullptr),
                                                         std::free);
  return resolved ? std::optional<std::string>(resolved.get()) : std::nullopt;
}

// The hardware serial of the disk whose sysfs folder is `disk`: an empty text where
// sysfs tells none (a loop device, a RAM disk), none where one cannot be read.
std::optional<std::string> disk_serial(const std::string &disk) {
  for (const char *name : serial_attributes) {
    const attribute found = read_attribute(disk + "/" + name);
    if (found.unreadable) {
      return std::nullopt;
    }
    if (found.value) {
      return std::string(name) + " " + *found.value;
    }
  }
  // A USB stick's or card reader's serial lies on the USB device above the disk.
  std::optional<std::string> above = real_path(disk + "/device");
  for (int level = 0; above && level < levels_up && above->starts_with("/sys/devices/"); ++level) {
    const attribute found = read_attribute(*above + "/serial");
    if (found.unreadable) {
      return std::nullopt;
    }
    if (found.value) {
      return "usb serial " + *found.value;
    }
    above = above->substr(0, above->rfind('/'));
  }
  return std::string();
}

// The sysfs folder of the disk that holds the block device `status`: its own, or, for a
// partition, its disk's.
std::optional<std::string> disk_folder(const struct stat &status) {
  std::optional<std::string> folder = real_path(sysfs_folder(status));
  if (!folder) {
    return std::nullopt;
  }
  const attribute partition = read_attribute(*folder + "/partition");
  if (partition.unreadable) {
    return std::nullopt;
  }
  return partition.value ? folder->substr(0, folder->rfind('/')) : *folder;
}

std::string number_text(dev_t number) {
  return std::to_string(major(number)) + ":" + std::to_string(minor(number));
}

} // namespace

std::optional<std::string> board_identity(const held_device &held, std::uint64_t length) {
  const struct stat &status = held.status;
  const std::string bytes = ", " + std::to_string(length) + " bytes";
  switch (held.kind) {
  case device_kind::image_file:
    return "image file " + number_text(status.st_dev) + " inode " + std::to_string(status.st_ino) +
           bytes;
  case device_kind::block_device: {
    std::string identity = "block device " + number_text(status.st_rdev) + bytes;
    // Without sysfs the node's number is all that is known.
    if (access("/sys/dev/block", F_OK) != 0) {
      return identity;
    }
    const std::optional<std::string> disk = disk_folder(status);
    const std::optional<std::string> serial = disk ? disk_serial(*disk) : std::nullopt;
    if (!serial) {
      return std::nullopt;
    }
    if (!serial->empty()) {
      identity += ", " + printable_text(*serial);
    }
    return identity;
  }
  case device_kind::raw_flash:
  case device_kind::ubi_volume:
    if (!held.identity) {
      return std::nullopt;
    }
    return std::string(held.kind == device_kind::raw_flash ? "raw flash " : "UBI volume ") +
           number_text(status.st_rdev) + bytes + ", " + printable_text(*held.identity);
  case device_kind::other:
    break;
  }
  return std::nullopt;
}
