// SPDX-License-Identifier: Apache-2.0
#include "tool/device/device_stack.h"

#include "tool/basics/sysfs_attribute.h"
#include "tool/device/device.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace {

// Stacks deeper than this are not followed; nobody builds them, and a cycle cannot be
// made, but the walk must end whatever the kernel says.
constexpr std::size_t most_layers = 16;
constexpr std::uint64_t sector_size = 512;

constexpr int reading_flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The loop driver reports its backing file's device number in the kernel's own 32-bit
// encoding, which differs from dev_t's for large minors.
dev_t decode_kernel_dev(std::uint64_t encoded) {
  const auto major_number = static_cast<unsigned>((encoded & 0xfff00) >> 8);
  const auto minor_number = static_cast<unsigned>((encoded & 0xff) | ((encoded >> 12) & 0xfff00));
  return makedev(major_number, minor_number);
}

std::optional<loop_info64> loop_status(int device) {
  loop_info64 info{};
  if (ioctl(device, LOOP_GET_STATUS64, &info) != 0) {
    return std::nullopt;
  }
  return info;
}

std::string block_folder(dev_t number) {
  return "/sys/dev/block/" + std::to_string(major(number)) + ":" + std::to_string(minor(number));
}

// Opens `path` for reading if it still is what the kernel says lies there.
unique_fd open_verified(const std::string &path, dev_t device, ino_t inode) {
  unique_fd file(open(path.c_str(), reading_flags));
  struct stat status {};
  if (!file.valid() || fstat(file.get(), &status) != 0 || status.st_dev != device ||
      status.st_ino != inode) {
    return unique_fd();
  }
  return file;
}

// Opens the block device numbered `number`: through udev's link, else by the name the
// kernel gave it (an initramfs has no udev).
unique_fd open_block_device(dev_t number) {
  if (major(number) == 0) {
    return unique_fd(); // tmpfs, FUSE, a network share: no device under them
  }
  const std::string folder = block_folder(number);
  std::vector<std::string> paths{"/dev/block/" + folder.substr(folder.rfind('/') + 1)};
  if (const std::optional<std::string> name = sysfs_value(folder + "/uevent", "DEVNAME")) {
    paths.push_back("/dev/" + *name);
  }
  for (const std::string &path : paths) {
    unique_fd device(open(path.c_str(), reading_flags));
    struct stat status {};
    if (device.valid() && fstat(device.get(), &status) == 0 && S_ISBLK(status.st_mode) &&
        status.st_rdev == number) {
      return device;
    }
  }
  return unique_fd();
}

// The loop's backing file, if its path still leads to it. sysfs has the path whole; the
// status request cuts it to 63 bytes, but serves where sysfs is not mounted.
unique_fd open_backing_file(const stack_layer &loop) {
  const std::string sysfs_path = block_folder(loop.status.st_rdev) + "/loop/backing_file";
  const auto &name = loop.loop->lo_file_name;
  const std::string path =
      sysfs_line(sysfs_path)
          .value_or(std::string(reinterpret_cast<const char *>(name),
                                strnlen(reinterpret_cast<const char *>(name), sizeof name)));
  return open_verified(path, decode_kernel_dev(loop.loop->lo_device),
                       static_cast<ino_t>(loop.loop->lo_inode));
}

// Where the file system places byte `position` of the file open on `file` on its device
// (FIEMAP); none where it does not tell, or the byte is not in a plain block of its own.
std::optional<std::uint64_t> place_on_device(int file, std::optional<std::uint64_t> position) {
  if (!position) {
    return std::nullopt;
  }
  // The request and the one extent that answers it, in one block.
  alignas(fiemap) std::array<unsigned char, sizeof(fiemap) + sizeof(fiemap_extent)> query{};
  auto *const map = reinterpret_cast<fiemap *>(query.data());
  map->fm_start = *position;
  map->fm_length = 1;
  map->fm_extent_count = 1;
  constexpr std::uint32_t not_plain = FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC |
                                      FIEMAP_EXTENT_ENCODED | FIEMAP_EXTENT_DATA_INLINE |
                                      FIEMAP_EXTENT_DATA_TAIL | FIEMAP_EXTENT_NOT_ALIGNED;
  if (ioctl(file, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents != 1) {
    return std::nullopt;
  }
  const fiemap_extent &extent = map->fm_extents[0];
  if ((extent.fe_flags & not_plain) != 0 || extent.fe_logical > *position ||
      *position - extent.fe_logical >= extent.fe_length) {
    return std::nullopt;
  }
  return extent.fe_physical + (*position - extent.fe_logical);
}

std::optional<std::uint64_t> plus(std::optional<std::uint64_t> offset, std::uint64_t more) {
  return offset ? std::optional(*offset + more) : std::nullopt;
}

class stack_builder {
public:
  explicit stack_builder(std::vector<stack_layer> &stack) : stack_(stack) {}

  // Adds the layers right under layer `index`.
  void add_layers_under(std::size_t index) {
    const struct stat status = stack_[index].status;
    const std::optional<std::uint64_t> offset = stack_[index].offset;
    if (S_ISREG(status.st_mode)) {
      add(open_block_device(status.st_dev), place_on_device(stack_[index].fd.get(), offset));
    } else if (!S_ISBLK(status.st_mode)) {
      return;
    } else if (sysfs_line(block_folder(status.st_rdev) + "/partition")) {
      add_whole_disk(status.st_rdev, offset);
    } else if (std::optional<loop_info64> info = loop_status(stack_[index].fd.get())) {
      add_backing_file(index, *info);
    } else {
      add_slaves(status.st_rdev);
    }
  }

private:
  void add_whole_disk(dev_t partition, std::optional<std::uint64_t> offset) {
    const std::string folder = block_folder(partition);
    const std::optional<std::uint64_t> start = sysfs_number(folder + "/start");
    const std::optional<dev_t> disk = sysfs_device_number(folder + "/../dev");
    if (start && disk) {
      add(open_block_device(*disk), plus(offset, *start * sector_size));
    }
  }

  void add_backing_file(std::size_t index, const loop_info64 &info) {
    stack_layer &loop = stack_[index];
    loop.loop = info;
    // Without sysfs a partition cannot be told from its disk, nor where it starts.
    const bool sysfs_tells = access(block_folder(loop.status.st_rdev).c_str(), F_OK) == 0;
    const std::optional<std::uint64_t> offset =
        sysfs_tells ? plus(loop.offset, info.lo_offset) : std::nullopt;
    if (add(open_backing_file(loop), offset)) {
      stack_[index].backing = stack_.size() - 1;
    } else {
      // The path is gone, but the file system that holds the file is still known.
      add(open_block_device(decode_kernel_dev(info.lo_device)), std::nullopt);
    }
  }

  // Device-mapper and md name the devices they map onto; where on them is their own
  // business.
  void add_slaves(dev_t device) {
    const std::string folder = block_folder(device) + "/slaves/";
    for (const std::string &name : sysfs_entries(folder).value_or(std::vector<std::string>())) {
      if (const std::optional<dev_t> slave = sysfs_device_number(folder + name + "/dev")) {
        add(open_block_device(*slave), std::nullopt);
      }
    }
  }

  bool add(unique_fd fd, std::optional<std::uint64_t> offset) {
    stack_layer layer{std::move(fd), {}, offset, std::nullopt, no_layer};
    if (!layer.fd.valid() || stack_.size() >= most_layers ||
        fstat(layer.fd.get(), &layer.status) != 0) {
      return false;
    }
    const bool seen = std::any_of(stack_.begin(), stack_.end(), [&](const stack_layer &other) {
      return same_file(other.status, layer.status);
    });
    if (seen) {
      return false;
    }
    stack_.push_back(std::move(layer));
    return true;
  }

  std::vector<stack_layer> &stack_;
};

} // namespace

std::vector<stack_layer> device_stack(int top, const struct stat &status, std::uint64_t position) {
  std::vector<stack_layer> stack;
  stack.push_back(stack_layer{unique_fd(fcntl(top, F_DUPFD_CLOEXEC, 0)), status, position,
                              std::nullopt, no_layer});
  if (!stack.front().fd.valid()) {
    return stack;
  }
  stack_builder builder(stack);
  for (std::size_t index = 0; index < stack.size(); ++index) {
    builder.add_layers_under(index);
  }
  return stack;
}

bool stack_holds_file(int top, const struct stat &status, const struct stat &file) {
  const std::vector<stack_layer> stack = device_stack(top, status, 0);
  return std::any_of(stack.begin(), stack.end(),
                     [&](const stack_layer &layer) { return same_file(layer.status, file); });
}

bool is_buffered_loop(const stack_layer &layer) {
  return layer.loop && (layer.loop->lo_flags & LO_FLAGS_DIRECT_IO) == 0;
}

bool is_the_device(int device, const struct stat &device_status, const struct stat &status) {
  return same_file(device_status, status) || stack_holds_file(device, device_status, status);
}
