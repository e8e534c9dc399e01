// SPDX-License-Identifier: Apache-2.0
#include "tool/leftovers.h"

#include "tool/device.h"
#include "tool/device_stack.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string_view>

namespace {

constexpr std::string_view temporary_prefix = ".misc_backup.";
constexpr std::size_t temporary_hex_digits = 12;

bool is_temporary_name(std::string_view name) {
  if (!name.starts_with(temporary_prefix)) {
    return false;
  }
  const std::string_view digits = name.substr(temporary_prefix.size());
  return digits.size() == temporary_hex_digits &&
         std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// What the sweep must leave: the device (open on `device`) and whatever lies under it,
// and the copy this run is making; and whether the file system shows who owns a file.
struct sweep_scope {
  int device;
  const struct stat &device_status;
  struct stat own_copy;
  bool owners_shown;
};

// A leftover is only ever unlinked, never emptied: another link to it (the device, an
// archive, a deduplicated twin) must keep its bytes, and an unlink costs no room anyway
// beyond the directory entry. Someone else's file is not this tool's to remove, where
// the file system can tell whose it is.
bool may_remove_leftover(const sweep_scope &scope, const struct stat &seen) {
  return S_ISREG(seen.st_mode) && (!scope.owners_shown || seen.st_uid == geteuid()) &&
         !same_file(seen, scope.own_copy) &&
         !is_the_device(scope.device, scope.device_status, seen);
}

} // namespace

std::string random_temporary_name() {
  unsigned char random[temporary_hex_digits / 2] = {};
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    return {};
  }
  std::string name(temporary_prefix);
  for (const unsigned char byte : random) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", byte);
    name += hex;
  }
  return name;
}

void remove_leftover_temporaries(int directory, int device, const struct stat &device_status,
                                 int own_copy) {
  sweep_scope scope{device, device_status, {}, true};
  if (fstat(own_copy, &scope.own_copy) != 0) {
    return;
  }
  // A share that maps every file to one owner (a CIFS mount's uid=, an NFS server that
  // squashes root) shows even the copy this run just made as someone else's: owners
  // cannot be told there, and the name and the held directory are what is left to go by.
  scope.owners_shown = scope.own_copy.st_uid == geteuid();
  const int listed = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The listing owns the descriptor it was made from, and closedir closes it.
  const std::unique_ptr<DIR, int (*)(DIR *)> listing(listed >= 0 ? fdopendir(listed) : nullptr,
                                                     closedir);
  if (!listing) {
    if (listed >= 0) {
      close(listed);
    }
    return; // leftovers only take room; the run goes on without removing them
  }
  while (const dirent *entry = readdir(listing.get())) {
    struct stat status {};
    if (is_temporary_name(entry->d_name) &&
        fstatat(directory, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        may_remove_leftover(scope, status)) {
      unlinkat(directory, entry->d_name, 0);
    }
  }
}
