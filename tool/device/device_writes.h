// SPDX-License-Identifier: Apache-2.0
// What shows that a device was written while a run copied it, by whatever program and
// through whatever path, without reading the device twice: an image's change time and
// size; the kernel's count of sectors written to a block device (or to the partitions of
// a disk that are not in use), and a loop device's backing file's change time and size.
#ifndef TOOL_DEVICE_DEVICE_WRITES_H
#define TOOL_DEVICE_DEVICE_WRITES_H

#include "tool/device/device.h"

#include <cstdint>
#include <vector>

// The numbers that move with a write onto the device `held`: equal at two times where
// nothing that they see was written in between. Writes that no counter sees are not seen:
// onto raw flash and UBI volumes, on a system without sysfs, through a whole disk's own
// node into a partition being stamped, and, on a whole disk whose partition is in use (a
// mounted file system's), anything but writes through its other partitions.
std::vector<std::uint64_t> writes_seen(const held_device &held);

#endif
