// SPDX-License-Identifier: Apache-2.0
#include "tool/device/device_path.h"

#include "tool/basics/unique_fd.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <optional>
#include <string>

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

// Where the walk stands: a directory held open, or the root, whose entries are named by
// absolute paths. An emulator that serves a board's own files from a folder of the build
// host (qemu-user with -L) answers an open of "/" itself with that folder, but other
// absolute paths with the host's files where the folder has none of them.
class place {
public:
  static place start_of(std::string_view path) {
    place start;
    if (!path.empty() && path.front() == '/') {
      start.root_ = true;
    } else {
      start.directory_ = unique_fd(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    return start;
  }

  bool usable() const { return root_ || directory_.valid(); }

  void go_to_root() {
    directory_ = unique_fd();
    root_ = true;
  }

  bool look_at(const std::string &name, struct stat &status) const {
    return fstatat(base(), named(name).c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
  }

  bool look_at_itself(struct stat &status) const {
    return root_ ? stat("/", &status) == 0 : fstat(directory_.get(), &status) == 0;
  }

  std::optional<std::string> link_target(const std::string &name) const {
    std::string target(PATH_MAX, '\0');
    const ssize_t got = readlinkat(base(), named(name).c_str(), target.data(), target.size());
    if (got <= 0 || static_cast<std::size_t>(got) >= target.size()) {
      return std::nullopt;
    }
    target.resize(static_cast<std::size_t>(got));
    return target;
  }

  // Goes into the directory `name`, not through a link; unusable where it cannot.
  void enter(const std::string &name) {
    if (root_ && name == "..") {
      return;
    }
    directory_ = unique_fd(
        openat(base(), named(name).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    root_ = false;
  }

private:
  int base() const { return root_ ? AT_FDCWD : directory_.get(); }
  std::string named(const std::string &name) const { return root_ ? "/" + name : name; }

  unique_fd directory_;
  bool root_ = false;
};

} // namespace

walked_path walk_device_path(std::string_view path) {
  walked_path walked;
  place here = place::start_of(path);
  std::deque<std::string> names = names_of(path);
  std::string shown = !path.empty() && path.front() == '/' ? "/" : "";
  int links = 0;
  while (here.usable() && !names.empty()) {
    const std::string name = std::move(names.front());
    names.pop_front();
    struct stat status {};
    if (!here.look_at(name, status)) {
      walked.missing = errno == ENOENT; // a look that failed tells nothing of what is there
      return walked;
    }
    if (!S_ISLNK(status.st_mode)) {
      if (names.empty()) {
        walked.last = status;
        return walked;
      }
      here.enter(name);
      shown.append(name).append("/");
      continue;
    }
    if (status.st_uid != 0 && status.st_uid != geteuid()) {
      walked.foreign = foreign_link{shown.append(name), status.st_uid};
      return walked;
    }
    const std::optional<std::string> target = here.link_target(name);
    if (!target || ++links > most_links) {
      return walked;
    }
    if (target->front() == '/') {
      here.go_to_root();
      shown.assign(1, '/');
    }
    const std::deque<std::string> through = names_of(*target);
    names.insert(names.begin(), through.begin(), through.end());
  }
  if (here.usable() && names.empty()) {
    struct stat status {};
    if (here.look_at_itself(status)) {
      walked.last = status; // the path named a directory
    }
  }
  return walked;
}
