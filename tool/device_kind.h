// SPDX-License-Identifier: Apache-2.0
// What kind of thing a device path names, which decides how it is backed up and how the
// field is written back.
#ifndef TOOL_DEVICE_KIND_H
#define TOOL_DEVICE_KIND_H

#include <sys/stat.h>

#include <cstdint>
#include <optional>

enum class device_kind {
  image_file,   // a regular file holding an image
  block_device, // eMMC, SD, USB, a loop device
  raw_flash,    // an MTD character device: NAND or NOR, erased before it is written
  ubi_volume,   // a UBI volume on flash, written through UBI's own requests
  other,        // anything else (a FIFO, a terminal, /dev/null): not a device to stamp
};

// The kind of the file open on `fd`, whose status is `status`.
device_kind kind_of_device(int fd, const struct stat &status);

// The device's size where it tells it: an image's length, a block device's or a flash
// chip's capacity.
std::optional<std::uint64_t> known_size(int fd, const struct stat &status);

#endif
