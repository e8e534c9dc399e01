// SPDX-License-Identifier: Apache-2.0
#include "tool/device/device_writes.h"

#include "tool/basics/sysfs_attribute.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

constexpr std::uint64_t sector = 512; // sysfs counts in 512-byte sectors on every disk

// The sectors written to the block device whose sysfs folder is `folder`, through any of
// its nodes and partitions; none where the kernel does not tell.
std::optional<std::uint64_t> sectors_written(const std::string &folder) {
  const std::optional<std::string> line = sysfs_line(folder + "/stat");
  if (!line) {
    return std::nullopt;
  }
  // The seventh of the numbers that the line holds, apart by spaces. Parsed by hand: the
  // streams would bring the locale machinery into a board's static binary.
  const char *at = line->c_str();
  for (int field = 0; field < 7; ++field) {
    char *end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(at, &end, 10);
    if (end == at || errno != 0) {
      return std::nullopt;
    }
    if (field == 6) {
      return static_cast<std::uint64_t>(value);
    }
    at = end;
  }
  return std::nullopt;
}

struct partition_folder {
  std::string path;
  byte_range bytes;
};

std::vector<partition_folder> partitions_in(const std::string &disk) {
  std::vector<partition_folder> partitions;
  for (const std::string &name : sysfs_entries(disk).value_or(std::vector<std::string>())) {
    const std::string folder = disk + "/" + name;
    const std::optional<std::uint64_t> start = sysfs_number(folder + "/start");
    const std::optional<std::uint64_t> size = sysfs_number(folder + "/size");
    if (sysfs_line(folder + "/partition") && start && size) {
      partitions.push_back({folder, {*start * sector, (*start + *size) * sector}});
    }
  }
  return partitions;
}

// A loop device's backing file, by the path the kernel keeps: its change time and size.
void add_backing_file(const std::string &folder, std::vector<std::uint64_t> &numbers) {
  const std::optional<std::string> path = sysfs_line(folder + "/loop/backing_file");
  struct stat status {};
  if (path && stat(path->c_str(), &status) == 0) {
    numbers.insert(numbers.end(), {static_cast<std::uint64_t>(status.st_ctim.tv_sec),
                                   static_cast<std::uint64_t>(status.st_ctim.tv_nsec),
                                   static_cast<std::uint64_t>(status.st_size)});
  }
}

} // namespace

std::vector<std::uint64_t> writes_seen(const held_device &held) {
  std::vector<std::uint64_t> numbers;
  struct stat status {};
  if (held.kind == device_kind::image_file) {
    if (fstat(held.fd.get(), &status) == 0) {
      numbers = {static_cast<std::uint64_t>(status.st_ctim.tv_sec),
                 static_cast<std::uint64_t>(status.st_ctim.tv_nsec),
                 static_cast<std::uint64_t>(status.st_size)};
    }
    return numbers;
  }
  if (held.kind != device_kind::block_device) {
    return numbers;
  }
  const std::string folder = sysfs_folder(held.status);
  const bool partition = sysfs_line(folder + "/partition").has_value();
  // Counts are only ever compared whole: one count less another, read a moment apart,
  // moves with every write of a busy partition in between. So a whole disk whose
  // partition is in use is watched through its other partitions' counts.
  if (partition || held.claimed_partitions.empty()) {
    if (const std::optional<std::uint64_t> written = sectors_written(folder)) {
      numbers.push_back(*written);
    }
  } else {
    for (const partition_folder &part : partitions_in(folder)) {
      if (clear_of_claims(held, part.bytes)) {
        numbers.push_back(sectors_written(part.path).value_or(0));
      }
    }
  }
  const std::string disk = partition ? folder + "/.." : folder;
  add_backing_file(disk, numbers);
  return numbers;
}
