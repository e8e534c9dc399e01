// SPDX-License-Identifier: Apache-2.0
#include "tool/sysfs_attribute.h"

#include "tool/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <memory>
#include <string_view>

namespace {

// The kernel hands an attribute over in one page at the most.
constexpr std::size_t longest_attribute = 4096;

} // namespace

// The numbers come from st_rdev, the device a node stands for, not st_dev, which holds the node
// itself. A block node 31:4 gives "/sys/dev/block/31:4"; a mode that is not a block device takes
// the char branch.
std::string sysfs_folder(const struct stat &status) {
  return std::string(S_ISBLK(status.st_mode) ? "/sys/dev/block/" : "/sys/dev/char/") +
         std::to_string(major(status.st_rdev)) + ":" + std::to_string(minor(status.st_rdev));
}

std::optional<std::string> sysfs_subsystem(const struct stat &status) {
  std::array<char, longest_attribute> target;
  const std::string link = sysfs_folder(status) + "/subsystem";
  const ssize_t size = readlink(link.c_str(), target.data(), target.size());
  // readlink cuts a long target without an error, so a full buffer counts as a failure.
  if (size <= 0 || static_cast<std::size_t>(size) == target.size()) {
    return std::nullopt;
  }
  const std::string_view path(target.data(), static_cast<std::size_t>(size));
  // A target "../../class/mtd" yields "mtd". Without a slash, rfind gives npos, which plus one
  // wraps to 0 and keeps the whole target.
  return std::string(path.substr(path.rfind('/') + 1));
}

std::vector<std::string> sysfs_entries(const std::string &path) {
  std::vector<std::string> names;
  const std::unique_ptr<DIR, int (*)(DIR *)> folder(opendir(path.c_str()), closedir);
  if (!folder) {
    return names;
  }
  while (const dirent *entry = readdir(folder.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  return names;
}

std::optional<std::string> sysfs_line(const std::string &path) {
  const unique_fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    return std::nullopt;
  }
  std::array<char, longest_attribute> text;
  std::size_t size = 0;
  while (size < text.size()) {
    const ssize_t got = read(file.get(), text.data() + size, text.size() - size);
    if (got < 0) {
      return std::nullopt;
    }
    if (got == 0) {
      break;
    }
    size += static_cast<std::size_t>(got);
  }
  const std::string_view all(text.data(), size);
  return std::string(all.substr(0, all.find('\n')));
}

std::optional<std::uint64_t> sysfs_number(const std::string &path) {
  const std::optional<std::string> line = sysfs_line(path);
  std::uint64_t number = 0;
  if (!line || line->empty()) {
    return std::nullopt;
  }
  const char *const end = line->data() + line->size();
  const auto [stop, error] = std::from_chars(line->data(), end, number);
  return error == std::errc() && stop == end ? std::optional(number) : std::nullopt;
}
