// SPDX-License-Identifier: Apache-2.0
#include "tool/device/device.h"

#include "tool/basics/messages.h"
#include "tool/basics/sysfs_attribute.h"
#include "tool/device/ubi_volume_facts.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <mtd/mtd-user.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The pieces one after the other. Strings are built by appending: GCC 12 at -O3 warns of
// a false overlap in a literal added to a string.
std::string joined(std::initializer_list<std::string_view> pieces) {
  std::string whole;
  for (const std::string_view piece : pieces) {
    whole.append(piece);
  }
  return whole;
}

// The MTD request gives a chip's size in 32 bits; sysfs has chips past 4 GiB whole.
std::optional<std::uint64_t> flash_size(int fd, const struct stat &status) {
  if (const std::optional<std::uint64_t> size = sysfs_number(sysfs_folder(status) + "/size")) {
    return size;
  }
  mtd_info_user info{};
  if (ioctl(fd, MEMGETINFO, &info) == 0) {
    return info.size;
  }
  return std::nullopt;
}

} // namespace

device_kind kind_of_device(int fd, const struct stat &status) {
  if (S_ISREG(status.st_mode)) {
    return device_kind::image_file;
  }
  if (S_ISBLK(status.st_mode)) {
    return device_kind::block_device;
  }
  // Only the MTD driver answers this request; other character devices refuse it.
  mtd_info_user info{};
  if (S_ISCHR(status.st_mode) && ioctl(fd, MEMGETINFO, &info) == 0) {
    return device_kind::raw_flash;
  }
  if (S_ISCHR(status.st_mode) && is_ubi_volume(fd, status)) {
    return device_kind::ubi_volume;
  }
  return device_kind::other;
}

std::optional<std::uint64_t> known_size(int fd, const struct stat &status) {
  switch (kind_of_device(fd, status)) {
  case device_kind::image_file:
    return static_cast<std::uint64_t>(status.st_size);
  case device_kind::block_device: {
    std::uint64_t size = 0;
    return ioctl(fd, BLKGETSIZE64, &size) == 0 ? std::optional(size) : std::nullopt;
  }
  case device_kind::raw_flash:
    return flash_size(fd, status);
  case device_kind::ubi_volume:
    return ubi_volume_size(status);
  case device_kind::other:
    break;
  }
  return std::nullopt;
}

bool same_file(const struct stat &a, const struct stat &b) {
  const bool both_devices =
      (S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode)) || (S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode));
  const bool same_type = (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
  return (same_type && a.st_dev == b.st_dev && a.st_ino == b.st_ino) ||
         (both_devices && a.st_rdev == b.st_rdev);
}

namespace {

bool is_read_only_block_device(int fd, const struct stat &status) {
  int read_only = 0;
  return S_ISBLK(status.st_mode) && ioctl(fd, BLKROGET, &read_only) == 0 && read_only != 0;
}

// All of a small procfs file; none where it cannot be read whole.
std::optional<std::string> proc_text(const char *path) {
  const unique_fd file(open(path, O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    return std::nullopt;
  }
  std::string text;
  char chunk[4096];
  ssize_t got = 0;
  while ((got = read(file.get(), chunk, sizeof chunk)) > 0) {
    text.append(chunk, static_cast<std::size_t>(got));
  }
  return got == 0 ? std::optional(text) : std::nullopt;
}

// Where a file system is mounted from the block device `device` in this mount namespace:
// the third field of a line of mountinfo is the device number of what is mounted, the
// fifth its mount point. Where the table cannot be read, it may be mounted anywhere.
std::optional<std::string> mount_point_of(dev_t device) {
  const std::string wanted =
      joined({" ", std::to_string(major(device)), ":", std::to_string(minor(device)), " "});
  const std::optional<std::string> read = proc_text("/proc/self/mountinfo");
  if (!read) {
    return std::string();
  }
  const std::string &table = *read;
  for (std::size_t at = 0; at < table.size();) {
    const std::size_t end = std::min(table.find('\n', at), table.size());
    const std::string_view line(table.data() + at, end - at);
    const std::size_t second = line.find(' ', line.find(' ') + 1);
    if (second != std::string_view::npos && line.substr(second).starts_with(wanted)) {
      const std::size_t root = line.find(' ', second + wanted.size());
      const std::size_t point = root == std::string_view::npos ? root : line.find(' ', root + 1);
      return std::string(line.substr(root + 1, point - root - 1));
    }
    at = end + 1;
  }
  return std::nullopt;
}

// Whether the block device `device` is swapped on: /proc/swaps names it by path. A kernel
// built without swap has no such file; one that cannot be read otherwise may name it.
bool is_swap(dev_t device) {
  const std::optional<std::string> read = proc_text("/proc/swaps");
  if (!read) {
    return errno != ENOENT;
  }
  const std::string &table = *read;
  for (std::size_t at = table.find('\n'); at < table.size();) {
    const std::size_t end = std::min(table.find('\n', at + 1), table.size());
    const std::string line = table.substr(at + 1, end - at - 1);
    struct stat status {};
    if (!line.empty() && stat(line.substr(0, line.find_first_of(" \t")).c_str(), &status) == 0 &&
        S_ISBLK(status.st_mode) && status.st_rdev == device) {
      return true;
    }
    at = end;
  }
  return false;
}

// A block device that the system itself uses: its file system is mounted, it is swapped
// on, or another driver holds it (device-mapper, md). Writing it under them would
// corrupt what they keep. A whole disk whose partition is mounted is not in use here: the
// field may lie outside every partition. What cannot be read counts as a use.
bool is_in_use(const struct stat &status) {
  if (!S_ISBLK(status.st_mode)) {
    return false;
  }
  const auto holders = sysfs_entries(sysfs_folder(status) + "/holders");
  return mount_point_of(status.st_rdev) || is_swap(status.st_rdev) || !holders || !holders->empty();
}

// Whether the MTD whose node has the status `status` carries an attached UBI device:
// UBI owns every block of it then, and the field's place may hold its volume table or a
// volume's data. The node of MTD n has minor 2n (2n + 1 for the read-only one).
// A UBI device whose MTD cannot be read may be on this one.
bool is_under_ubi(const struct stat &status) {
  const std::uint64_t number = minor(status.st_rdev) / 2;
  const auto names = sysfs_entries("/sys/class/ubi");
  if (!names) {
    return true;
  }
  for (const std::string &name : *names) {
    if (!name.starts_with("ubi") || name.find('_') != std::string::npos) {
      continue;
    }
    const std::optional<std::uint64_t> mtd =
        sysfs_number(joined({"/sys/class/ubi/", name, "/mtd_num"}));
    if (!mtd || *mtd == number) {
      return true;
    }
  }
  return false;
}

// Whether a character device may be opened: only raw flash and UBI are devices to stamp,
// told by the subsystem sysfs gives for the node, before any open.
bool is_flash_or_ubi_node(const struct stat &status) {
  const std::optional<std::string> subsystem = sysfs_subsystem(status);
  return subsystem == "mtd" || subsystem == "ubi";
}

// What, besides its number, makes an MTD or a UBI volume this very device: a module
// reloaded or a volume made again at the same number is another device.
// None where a part of it cannot be read: two unreadable identities are not the same.
std::optional<std::string> identity_of(int fd, const struct stat &status, device_kind kind) {
  if (kind != device_kind::raw_flash && kind != device_kind::ubi_volume) {
    return std::string();
  }
  const std::string folder = sysfs_folder(status);
  std::optional<std::string> identity = sysfs_line(folder + "/name");
  if (!identity) {
    return std::nullopt;
  }
  if (kind == device_kind::raw_flash) {
    mtd_info_user info{};
    if (ioctl(fd, MEMGETINFO, &info) != 0) {
      return std::nullopt;
    }
    for (const std::uint64_t value : {std::uint64_t{info.type}, std::uint64_t{info.flags},
                                      std::uint64_t{info.size}, std::uint64_t{info.erasesize},
                                      std::uint64_t{info.writesize}, std::uint64_t{info.oobsize}}) {
      identity->append(" ").append(std::to_string(value));
    }
    return identity;
  }
  for (const char *attribute : {"type", "data_bytes", "usable_eb_size", "../mtd_num"}) {
    const std::optional<std::string> part = sysfs_line(joined({folder, "/", attribute}));
    if (!part) {
      return std::nullopt;
    }
    identity->append(" ").append(*part);
  }
  return identity;
}

// Whether what was opened at the path may be written: the very file or device that was
// backed up, an image still as long as its backup, a device that takes writes.
bool may_write(int fd, const held_device &held, std::uint64_t length) {
  struct stat status {};
  return fstat(fd, &status) == 0 && same_file(status, held.status) && held.identity &&
         identity_of(fd, status, kind_of_device(fd, status)) == held.identity &&
         (!S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) == length) &&
         !is_read_only_block_device(fd, status);
}

bool clear_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

} // namespace

// Never created, never truncated, so an interrupted write-back cannot shorten an image
// and a mistyped path makes no file.
unique_fd open_device_for_writing(const held_device &held, std::uint64_t length) {
  unique_fd out(open(held.path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!out.valid() || !may_write(out.get(), held, length) || !clear_nonblocking(out.get())) {
    return unique_fd();
  }
  return out;
}

namespace {

// The bytes that the partitions of the whole disk whose status is `status` hold; none
// where they cannot all be read, and an empty list where it has none.
std::optional<std::vector<byte_range>> partitions_of(const struct stat &status) {
  const std::string folder = sysfs_folder(status);
  const std::optional<std::vector<std::string>> names = sysfs_entries(folder);
  if (!names) {
    return std::nullopt;
  }
  constexpr std::uint64_t sector = 512; // sysfs counts in 512-byte sectors on every disk
  std::vector<byte_range> partitions;
  for (const std::string &name : *names) {
    const std::string part = joined({folder, "/", name});
    struct stat marker {};
    if (stat(joined({part, "/partition"}).c_str(), &marker) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
        continue; // not a partition
      }
      return std::nullopt;
    }
    const std::optional<std::uint64_t> start = sysfs_number(joined({part, "/start"}));
    const std::optional<std::uint64_t> size = sysfs_number(joined({part, "/size"}));
    if (!start || !size) {
      return std::nullopt;
    }
    partitions.push_back({*start * sector, (*start + *size) * sector});
  }
  return partitions;
}

// Claims the block device open on `fd` (status `status`) for this run, where nothing else
// holds it: a file system mounted from it in any mount namespace, a swap area,
// device-mapper, md or another exclusive opener makes the kernel refuse (EBUSY). A whole
// disk is refused so too while one of its partitions is claimed: it is then held without
// a claim, its partitions off limits. False where it is in use, or where whether it is
// cannot be told.
bool claim_block_device(int fd, const struct stat &status, held_device &held) {
  held.claim = unique_fd(open(("/proc/self/fd/" + std::to_string(fd)).c_str(),
                              O_RDONLY | O_EXCL | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (held.claim.valid()) {
    return true;
  }
  if (errno != EBUSY) {
    return false;
  }
  // Another run of this tool holds it, through this node or another: that run's lock
  // tells the person so.
  const int lock = held.number_lock.valid() ? held.number_lock.get() : fd;
  if (flock(lock, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    return true;
  }
  std::optional<std::vector<byte_range>> partitions = partitions_of(status);
  if (!partitions || partitions->empty()) {
    return false;
  }
  held.claimed_partitions = std::move(*partitions);
  return true;
}

} // namespace

bool clear_of_claims(const held_device &held, byte_range range) {
  return std::none_of(
      held.claimed_partitions.begin(), held.claimed_partitions.end(),
      [&](const byte_range &part) { return range.start < part.end && part.start < range.end; });
}

namespace {

opened_device refused(device_refusal why) {
  return {std::nullopt, why, {}};
}

} // namespace

opened_device open_device_for_reading(const char *device, const walked_path &walked) {
  if (!walked.last) {
    return refused(walked.missing ? device_refusal::missing : device_refusal::unopened);
  }
  const struct stat &seen = *walked.last;
  if (S_ISCHR(seen.st_mode) && !is_flash_or_ubi_node(seen)) {
    return refused(device_refusal::not_a_device);
  }
  held_device held;
  held.path = device;
  held.fd = unique_fd(open(device, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat &status = held.status;
  // Another file at the path than the walk found: a link put on the way since.
  if (!held.fd.valid() || fstat(held.fd.get(), &status) != 0 || !same_file(status, seen)) {
    return refused(device_refusal::unopened);
  }
  held.kind = kind_of_device(held.fd.get(), status);
  if (S_ISBLK(status.st_mode) || S_ISCHR(status.st_mode)) {
    held.number_lock =
        unique_fd(open(sysfs_folder(status).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Without sysfs the node's lock is all there is; a folder that is there but cannot be
    // opened would leave the device open to a run through another node.
    if (!held.number_lock.valid() && errno != ENOENT && errno != ENOTDIR) {
      return refused(device_refusal::unopened);
    }
  }
  if (held.kind == device_kind::other) {
    return refused(device_refusal::not_a_device);
  }
  if (is_in_use(status)) {
    const std::optional<std::string> mounted = mount_point_of(status.st_rdev);
    return {std::nullopt, device_refusal::in_use, mounted.value_or("")};
  }
  if ((held.kind == device_kind::raw_flash && is_under_ubi(status)) ||
      (held.kind == device_kind::block_device &&
       !claim_block_device(held.fd.get(), status, held))) {
    return refused(device_refusal::in_use);
  }
  held.identity = identity_of(held.fd.get(), status, held.kind);
  if (!clear_nonblocking(held.fd.get())) {
    return refused(device_refusal::unopened);
  }
  return {std::move(held), device_refusal::none, {}};
}

bool is_read_only(const held_device &held) {
  if (held.kind == device_kind::image_file) {
    return faccessat(AT_FDCWD, held.path.c_str(), W_OK, AT_EACCESS) != 0 &&
           (errno == EROFS || errno == EACCES);
  }
  return is_read_only_block_device(held.fd.get(), held.status);
}

step_result lock_device(const held_device &held) {
  if (const step_result failed = lock_node(held.fd.get())) {
    return failed;
  }
  if (!held.number_lock.valid() || flock(held.number_lock.get(), LOCK_EX | LOCK_NB) == 0) {
    return {};
  }
  return errno == EWOULDBLOCK ? io_failure(messages::device_busy, failure_reason::device_locked)
                              : open_failure(messages::open_input, failure_reason::device_in_use);
}

step_result lock_node(int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    return {};
  }
  return errno == EWOULDBLOCK ? io_failure(messages::device_busy, failure_reason::device_locked)
                              : open_failure(messages::open_input, failure_reason::device_in_use);
}

// Reached through /proc, so that it is that very file; where /proc is not mounted,
// through the path, and only if it is still that file. O_PATH opens no device.
unique_fd pin(const held_device &held) {
  unique_fd pinned(
      open(("/proc/self/fd/" + std::to_string(held.fd.get())).c_str(), O_PATH | O_CLOEXEC));
  if (pinned.valid()) {
    return pinned;
  }
  pinned = unique_fd(open(held.path.c_str(), O_PATH | O_CLOEXEC));
  struct stat now {};
  if (!pinned.valid() || fstat(pinned.get(), &now) != 0 || !same_file(now, held.status)) {
    return unique_fd();
  }
  return pinned;
}
