// SPDX-License-Identifier: Apache-2.0
#include "tool/files/station_key.h"

#include "tool/basics/file_io.h"
#include "tool/basics/keyed_digest.h"
#include "tool/basics/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace {

constexpr const char *key_file_name = "key";
constexpr mode_t private_folder = 0700;
constexpr mode_t private_file = 0600;

std::string folder_of(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

// Makes the folders of `path` that are missing, each this user's alone.
bool make_folders(const std::string &path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (mkdir(path.substr(0, slash).c_str(), private_folder) != 0 && errno != EEXIST) {
      return false;
    }
  }
  return mkdir(path.c_str(), private_folder) == 0 || errno == EEXIST;
}

// The key in the file at `path`, where it is this user's regular file, one name, that
// no one else may read or write.
std::optional<seal_key> read_key(const std::string &path) {
  const unique_fd file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  if (!file.valid() || fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_uid != geteuid() || (status.st_mode & 077) != 0 || status.st_nlink != 1 ||
      static_cast<std::uint64_t>(status.st_size) != seal_key{}.size()) {
    return std::nullopt;
  }
  seal_key key{};
  if (read_at(file.get(), reinterpret_cast<char *>(key.data()), key.size(), 0) !=
      static_cast<ssize_t>(key.size())) {
    return std::nullopt;
  }
  return key;
}

// Makes a new key at `path`: written whole under a name of its own, then linked in, so
// that two runs that make one at once both end with the one that got the name.
bool make_key(const std::string &path) {
  seal_key key{};
  if (!fill_with_random_bytes(key)) {
    return false;
  }
  const std::string folder = folder_of(path);
  if (!make_folders(folder)) {
    return false;
  }
  std::array<unsigned char, 6> tag{};
  if (!fill_with_random_bytes(tag)) {
    return false;
  }
  std::string temporary = path + ".";
  for (const unsigned char byte : tag) {
    temporary += static_cast<char>('a' + byte % 26);
  }
  unique_fd file(
      open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, private_file));
  if (!file.valid()) {
    return false;
  }
  const bool written =
      write_at(file.get(), reinterpret_cast<const char *>(key.data()), key.size(), 0) &&
      sync_fd(file.get()) && file.close();
  const bool linked = written && (link(temporary.c_str(), path.c_str()) == 0 || errno == EEXIST);
  unlink(temporary.c_str());
  const unique_fd directory(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return linked && directory.valid() && sync_fd(directory.get());
}

} // namespace

std::string station_key_path() {
  if (const char *shared = std::getenv("VERSTAMP_KEY"); shared != nullptr && *shared != '\0') {
    return shared;
  }
  if (geteuid() == 0) {
    return std::string("/var/lib/verstamp/") + key_file_name;
  }
  if (const char *state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state == '/') {
    return std::string(state) + "/verstamp/" + key_file_name;
  }
  if (const char *home = std::getenv("HOME"); home != nullptr && *home == '/') {
    return std::string(home) + "/.local/state/verstamp/" + key_file_name;
  }
  return {};
}

std::optional<seal_key> station_key() {
  const std::string path = station_key_path();
  if (path.empty()) {
    return std::nullopt;
  }
  if (std::optional<seal_key> key = read_key(path)) {
    return key;
  }
  if (access(path.c_str(), F_OK) == 0 || errno != ENOENT || !make_key(path)) {
    return std::nullopt;
  }
  return read_key(path);
}
