// SPDX-License-Identifier: Apache-2.0
// What shows that a device was written while a run copied it, by whatever program and
// through whatever path, without reading the device twice: an image's change time and
// size; the kernel's count of sectors written to a block device, to the whole disk under
// a partition and to the backing file under a loop device.
#ifndef TOOL_DEVICE_DEVICE_WRITES_H
#define TOOL_DEVICE_DEVICE_WRITES_H

#include "tool/device/device.h"

#include <cstdint>
#include <vector>

// The numbers that move with a write onto the device `held`: equal at two times where
// nothing that they see was written in between. Writes that no counter sees (raw flash,
// UBI volumes, a system without sysfs) leave them as they are. A partition of the disk
// that is in use (a mounted file system's) writes where the run does not, and is not
// counted, nor are the other partitions under a partition being stamped.
std::vector<std::uint64_t> writes_seen(const held_device &held);

#endif
