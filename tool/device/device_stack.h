// SPDX-License-Identifier: Apache-2.0
// The layers that a device's bytes pass through on their way to the medium: a partition
// to its whole disk, a loop device to its backing file, a device-mapper or md device to
// the devices under it, and a file to its file system's device. Image pipelines stack
// these freely (a partition of a loop over an image on a file system on another loop),
// and every buffered loop among them answers reads from a page cache of its own.
#ifndef TOOL_DEVICE_DEVICE_STACK_H
#define TOOL_DEVICE_DEVICE_STACK_H

#include "tool/basics/unique_fd.h"

#include <linux/loop.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

inline constexpr std::size_t no_layer = static_cast<std::size_t>(-1);

struct stack_layer {
  unique_fd fd; // open for reading
  struct stat status {};
  // Where the byte of the top device that the stack was built for lies in this layer;
  // none where it cannot be told (under device-mapper or md, a file system that does not
  // map its files' blocks, or no sysfs).
  std::optional<std::uint64_t> offset;
  std::optional<loop_info64> loop; // what a loop device says of itself
  std::size_t backing = no_layer;  // the layer that is this loop's backing file, if reached
};

// The layers of the device or file open on `top` (status `status`), `top` itself first,
// each with the place in it of the top's byte at `position`. A branch ends where a layer
// cannot be named: a file system without a block device (tmpfs, FUSE, a network share),
// a backing file whose path is gone, or no sysfs.
std::vector<stack_layer> device_stack(int top, const struct stat &status, std::uint64_t position);

// Whether the file whose status is `file` is the device open on `top` or lies anywhere
// under it.
bool stack_holds_file(int top, const struct stat &status, const struct stat &file);

// Whether `status` is the device being stamped: the same file, or a file anywhere
// under it (the image behind a loop, or behind a loop under that one).
bool is_the_device(int device, const struct stat &device_status, const struct stat &status);

// Whether the layer is a loop device that reads its backing file through the page cache.
bool is_buffered_loop(const stack_layer &layer);

#endif
