// SPDX-License-Identifier: Apache-2.0
#include "tool/device/device_path.h"

#include "tool/basics/unique_fd.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>

namespace {

// As many links as the kernel follows in one path before it gives up (ELOOP).
constexpr int most_links = 40;

// The names of `path` in order; a path that ends in a slash names a directory, so it ends
// in ".".
std::deque<std::string> names_of(std::string_view path) {
  std::deque<std::string> names;
  std::size_t at = 0;
  while (at < path.size()) {
    const std::size_t slash = path.find('/', at);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end > at) {
      names.emplace_back(path.substr(at, end - at));
    }
    at = end + 1;
  }
  if (!path.empty() && path.back() == '/') {
    names.emplace_back(".");
  }
  return names;
}

unique_fd open_start(std::string_view path) {
  return unique_fd(
      open(!path.empty() && path.front() == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
}

std::optional<std::string> link_target(int directory, const std::string &name) {
  std::string target(PATH_MAX, '\0');
  const ssize_t got = readlinkat(directory, name.c_str(), target.data(), target.size());
  if (got <= 0 || static_cast<std::size_t>(got) >= target.size()) {
    return std::nullopt;
  }
  target.resize(static_cast<std::size_t>(got));
  return target;
}

} // namespace

walked_path walk_device_path(std::string_view path) {
  walked_path walked;
  unique_fd directory = open_start(path);
  std::deque<std::string> names = names_of(path);
  std::string shown = !path.empty() && path.front() == '/' ? "/" : "";
  int links = 0;
  while (directory.valid() && !names.empty()) {
    const std::string name = std::move(names.front());
    names.pop_front();
    struct stat status {};
    if (fstatat(directory.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      return walked; // nothing there: the open reports it
    }
    if (!S_ISLNK(status.st_mode)) {
      if (names.empty()) {
        walked.last = status;
        return walked;
      }
      directory = unique_fd(
          openat(directory.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      shown.append(name).append("/");
      continue;
    }
    if (status.st_uid != 0 && status.st_uid != geteuid()) {
      walked.foreign = foreign_link{shown.append(name), status.st_uid};
      return walked;
    }
    const std::optional<std::string> target = link_target(directory.get(), name);
    if (!target || ++links > most_links) {
      return walked;
    }
    if (target->front() == '/') {
      directory = open_start(*target);
      shown.assign(1, '/');
    }
    const std::deque<std::string> through = names_of(*target);
    names.insert(names.begin(), through.begin(), through.end());
  }
  if (directory.valid() && names.empty()) {
    struct stat status {};
    if (fstat(directory.get(), &status) == 0) {
      walked.last = status; // the path named a directory
    }
  }
  return walked;
}
