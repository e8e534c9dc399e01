// SPDX-License-Identifier: Apache-2.0
// What a seal binds a copy to: the device as the kernel tells it, and the board where it
// tells that too. Two boards swapped at one node are one device to the node's number; a
// hardware serial in sysfs (an eMMC's or SD card's CID, a disk's serial or WWID, a USB
// device's serial) tells them apart.
#ifndef TOOL_DEVICE_BOARD_IDENTITY_H
#define TOOL_DEVICE_BOARD_IDENTITY_H

#include "tool/device/device.h"

#include <cstdint>
#include <optional>
#include <string>

// The identity of the device `held`, `length` bytes long, as one line: its kind, its
// node's number (an image's file system and inode), its length and what else the kernel
// tells of it (the MTD's or the volume's attributes, a disk's serial). None where a part
// that is there cannot be read: an identity that is not known binds nothing.
std::optional<std::string> board_identity(const held_device &held, std::uint64_t length);

#endif
