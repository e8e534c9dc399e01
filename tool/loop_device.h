// SPDX-License-Identifier: Apache-2.0
// What a loop device says of the file behind it.
#ifndef TOOL_LOOP_DEVICE_H
#define TOOL_LOOP_DEVICE_H

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

// Whether the block device open on `device` is a loop device over the file `file`, or a
// loop over loops over it.
bool loop_device_backed_by(int device, const struct stat &file);

// The file behind a loop device that goes through that file's page cache.
struct loop_backing {
  std::string path;     // as the kernel last knew it
  std::uint64_t offset; // of the device's first byte in the file
  dev_t file_device;
  ino_t file_inode;
};

// The backing file of the loop device open on `device` (whose status is `status`) when
// it does not use direct I/O; none for any other device.
std::optional<loop_backing> buffered_loop_backing(int device, const struct stat &status);

#endif
