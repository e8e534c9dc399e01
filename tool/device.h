// SPDX-License-Identifier: Apache-2.0
// The device being stamped: what kind of thing its path names, which decides how it is
// backed up and how the field is written back, how it is opened for the backup and for
// the write-back, and what makes it the same device at both.
#ifndef TOOL_DEVICE_H
#define TOOL_DEVICE_H

#include "tool/unique_fd.h"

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

// Whether two status records name one file: the same inode and type, or two nodes of one
// device.
bool same_file(const struct stat &a, const struct stat &b);

// Opens the device for the backup. The open neither blocks (a FIFO at the path) nor
// adopts a terminal; whatever is not a device to stamp is refused before anything is
// created, so the previous backup stays. `status` receives the device's status.
unique_fd open_device_for_reading(const char *device, struct stat &status);

// A descriptor that holds the file open on `fd` (path `device`, status `status`) without
// reading or writing it, until the end of the run: while the backed-up file stays open,
// no other file can take its inode number.
unique_fd pin(int fd, const char *device, const struct stat &status);

// Opens the device for writing in place, and for reading the stamp back: only the very
// file or device that was backed up (`backed_up`), an image still `length` bytes long, a
// device that takes writes.
unique_fd open_device_for_writing(const char *device, const struct stat &backed_up,
                                  std::uint64_t length);

#endif
