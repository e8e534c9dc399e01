// SPDX-License-Identifier: Apache-2.0
// The device being stamped: what kind of thing its path names, which decides how it is
// backed up and how the field is written back, how it is opened for the backup and for
// the write-back, and what makes it the same device at both.
#ifndef TOOL_DEVICE_DEVICE_H
#define TOOL_DEVICE_DEVICE_H

#include "tool/basics/byte_range.h"
#include "tool/basics/failure.h"
#include "tool/basics/unique_fd.h"
#include "tool/device/device_path.h"

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The block that writes go by: a page, and a multiple of every common sector.
inline constexpr std::uint64_t device_block_size = 4096;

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

// The device as a run holds it: the descriptor of its first open, locked against other
// runs and held until the end of the run, or until the write-back where holding it would
// stop the tool's own write; its status, and what else makes it this very device.
struct held_device {
  std::string path; // as the person gave it
  unique_fd fd;
  struct stat status {};
  device_kind kind = device_kind::other;
  std::optional<std::string> identity; // none where it could not be read: never written
  // A block device's exclusive claim, held for the run, so that nothing mounts it or takes
  // it meanwhile; not held on a whole disk whose partitions are claimed.
  unique_fd claim;
  // The bytes of a whole disk that its partitions hold, where one of them is claimed
  // (mounted in some mount namespace, or held by another driver): never written.
  std::vector<byte_range> claimed_partitions;
  // A node's sysfs folder, the same through every node of the device number (a second
  // node made with mknod, a container's /dev): its lock keeps one run per device.
  unique_fd number_lock;
};

// Why a device was not opened for the backup.
enum class device_refusal {
  none,
  missing,      // nothing is at the path
  not_a_device, // a FIFO, a directory, a terminal, /dev/null: nothing to stamp
  in_use,       // the system uses it, or whether it does cannot be told
  unopened,     // it could not be opened, or it changed as it was
};

// Whether a write onto `range` of the device `held` stays out of what others hold.
bool clear_of_claims(const held_device &held, byte_range range);

// Opens the device for the backup. Only regular files, block devices and the character
// devices of raw flash and UBI are opened at all: opening another character device is
// not harmless (a serial port raises its modem lines, a watchdog starts). The open
// neither blocks (a FIFO at the path) nor adopts a terminal. A block device that the
// system uses (mounted, swapped on, or held by another driver) and raw flash under an
// attached UBI device are refused. A block device is claimed exclusively, which the
// kernel refuses while anything holds it in any mount namespace; a whole disk whose
// partitions are claimed is held without a claim, and only outside them may it be
// written. Anything refused here is refused before anything is created, so the previous
// backup stays. The device is the last name of `walked`, the walk of its path `device`.
struct opened_device;
opened_device open_device_for_reading(const char *device, const walked_path &walked);

// The device as opened for the backup, or why not; where it is mounted in this mount
// namespace, if that is why.
struct opened_device {
  std::optional<held_device> held;
  device_refusal why = device_refusal::none;
  std::string mounted_at;
};

// Whether the device `held` refuses writes: a block device set read-only, an image on a
// read-only file system or one this user may not write.
bool is_read_only(const held_device &held);

// Takes the device `held` for this run alone, through every node of it: its node's lock,
// which runs of earlier releases take too, and its device number's, where sysfs shows
// the node (without sysfs, only through this node).
step_result lock_device(const held_device &held);

// Takes the device open on `fd` for this run alone, through this node.
step_result lock_node(int fd);

// A descriptor that holds the device `held` without reading or writing it, until the end
// of the run: while the backed-up file stays open, no other file can take its inode
// number.
unique_fd pin(const held_device &held);

// Opens the device for writing in place, and for reading the stamp back: only the very
// file or device that was backed up (`held`), found at its path, an image still `length` bytes
// long, a device that takes writes.
unique_fd open_device_for_writing(const held_device &held, std::uint64_t length);

#endif
