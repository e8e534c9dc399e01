// SPDX-License-Identifier: Apache-2.0
#include "tool/files/leftovers.h"

#include "tool/device/device.h"
#include "tool/device/device_stack.h"
#include "tool/files/content_digest.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

namespace {

constexpr std::string_view temporary_prefix = ".misc_backup.";
constexpr std::size_t temporary_hex_digits = 12;

#ifndef GRND_INSECURE
#define GRND_INSECURE 0x0004 // Linux 5.6; older C libraries do not name it
#endif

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

// Asks the kernel for random bytes without ever waiting for its generator: boards are
// stamped in the first seconds after boot, when a kernel before 5.4 without a hardware
// source may not have it ready for minutes. GRND_INSECURE (5.6) never waits;
// GRND_NONBLOCK answers EAGAIN until the generator is ready; kernels before 3.17 have no
// getrandom, and a seccomp filter may refuse it.
bool kernel_random_bytes(std::span<unsigned char> bytes) {
  for (const unsigned flags : {unsigned{GRND_INSECURE}, unsigned{GRND_NONBLOCK}}) {
    const ssize_t got = getrandom(bytes.data(), bytes.size(), flags);
    if (got == static_cast<ssize_t>(bytes.size())) {
      return true;
    }
    if (got >= 0 || errno != EINVAL) {
      return false; // EINVAL: a kernel before 5.6, which knows no GRND_INSECURE
    }
  }
  return false;
}

template <typename Value> void add_value(content_digest &digest, const Value &value) {
  digest.add({reinterpret_cast<const char *>(&value), sizeof value});
}

} // namespace

// The name's digits are a digest of what tells this try apart from every other: the
// kernel's random bytes where it can give them at once, the random bytes it hands each
// program it starts (even before its generator is ready they differ from program to
// program), the process id, both clocks to the nanosecond, the host's name (machines
// sharing a directory on a network share) and the try's number. A name that is taken
// all the same is found by the exclusive creation, and the next try's name differs.
std::string temporary_name(unsigned attempt) {
  content_digest digest;
  std::array<unsigned char, 16> random{};
  if (kernel_random_bytes(random)) {
    digest.add({reinterpret_cast<const char *>(random.data()), random.size()});
  }
  if (const auto *at_random = reinterpret_cast<const char *>(getauxval(AT_RANDOM))) {
    digest.add({at_random, 16});
  }
  add_value(digest, getpid());
  for (const clockid_t clock : {CLOCK_MONOTONIC, CLOCK_REALTIME}) {
    struct timespec now {};
    clock_gettime(clock, &now);
    add_value(digest, now);
  }
  std::array<char, 256> host{};
  if (gethostname(host.data(), host.size() - 1) == 0) {
    digest.add({host.data(), std::strlen(host.data())});
  }
  add_value(digest, attempt);
  const std::string text = digest.text(); // "xxh64 " and 16 hex digits
  std::string name(temporary_prefix);
  name += std::string_view(text).substr(text.size() - temporary_hex_digits);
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
