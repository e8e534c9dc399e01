// SPDX-License-Identifier: Apache-2.0
#include "tool/basics/sysfs_attribute.h"

#include "tool/basics/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <limits>
#include <memory>
#include <string_view>

namespace {

// The kernel hands an attribute over in one page at the most.
constexpr std::size_t longest_attribute = 4096;

} // namespace

std::string sysfs_folder(const struct stat &status) {
  return std::string(S_ISBLK(status.st_mode) ? "/sys/dev/block/" : "/sys/dev/char/") +
         std::to_string(major(status.st_rdev)) + ":" + std::to_string(minor(status.st_rdev));
}

std::optional<std::string> sysfs_subsystem(const struct stat &status) {
  std::array<char, longest_attribute> target;
  const std::string link = sysfs_folder(status) + "/subsystem";
  const ssize_t size = readlink(link.c_str(), target.data(), target.size());
  if (size <= 0 || static_cast<std::size_t>(size) == target.size()) {
    return std::nullopt;
  }
  const std::string_view path(target.data(), static_cast<std::size_t>(size));
  return std::string(path.substr(path.rfind('/') + 1));
}

std::optional<std::vector<std::string>> sysfs_entries(const std::string &path) {
  std::vector<std::string> names;
  const std::unique_ptr<DIR, int (*)(DIR *)> folder(opendir(path.c_str()), closedir);
  if (!folder) {
    return errno == ENOENT ? std::optional(names) : std::nullopt;
  }
  errno = 0;
  while (const dirent *entry = readdir(folder.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  return errno == 0 ? std::optional(names) : std::nullopt;
}

namespace {

// The whole attribute at `path`; none where it cannot be read.
std::optional<std::string> sysfs_text(const std::string &path) {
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
  return std::string(text.data(), size);
}

std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t number = 0;
  if (text.empty()) {
    return std::nullopt;
  }
  const char *const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, number);
  return error == std::errc() && stop == end ? std::optional(number) : std::nullopt;
}

} // namespace

std::optional<std::string> sysfs_line(const std::string &path) {
  std::optional<std::string> text = sysfs_text(path);
  if (text) {
    text->resize(std::min(text->size(), text->find('\n')));
  }
  return text;
}

std::optional<std::uint64_t> sysfs_number(const std::string &path) {
  const std::optional<std::string> line = sysfs_line(path);
  return line ? decimal(*line) : std::nullopt;
}

std::optional<std::string> sysfs_value(const std::string &path, std::string_view key) {
  const std::optional<std::string> text = sysfs_text(path);
  if (!text) {
    return std::nullopt;
  }
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      return std::string(line.substr(key.size() + 1));
    }
  }
  return std::nullopt;
}

std::optional<dev_t> sysfs_device_number(const std::string &path) {
  const std::optional<std::string> line = sysfs_line(path);
  const std::size_t colon = line ? line->find(':') : std::string::npos;
  if (colon == std::string::npos) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> major_number =
      decimal(std::string_view(*line).substr(0, colon));
  const std::optional<std::uint64_t> minor_number =
      decimal(std::string_view(*line).substr(colon + 1));
  constexpr std::uint64_t widest = std::numeric_limits<unsigned>::max();
  if (!major_number || !minor_number || *major_number > widest || *minor_number > widest) {
    return std::nullopt;
  }
  return makedev(static_cast<unsigned>(*major_number), static_cast<unsigned>(*minor_number));
}
