// SPDX-License-Identifier: Apache-2.0
// The hidden temporary names that a file is written under before it takes its own name
// (".misc_backup." and 12 hex digits), and the sweep of those that killed runs left.
#ifndef TOOL_FILES_LEFTOVERS_H
#define TOOL_FILES_LEFTOVERS_H

#include <sys/stat.h>

#include <cerrno>
#include <string>

inline constexpr unsigned tries_for_a_unique_name = 100;

// A fresh hidden temporary name for the `attempt`-th try, made from what tells this try
// apart from every other run's (see the definition). It never waits for the kernel's
// random generator.
std::string temporary_name(unsigned attempt);

// Tries fresh names until `make` succeeds with one; `make` fails with EEXIST when the
// name is taken. Returns the name used, or an empty string: `make` failed otherwise, or
// every try's name was taken.
template <typename Make> std::string with_unique_name(Make make) {
  for (unsigned attempt = 0; attempt < tries_for_a_unique_name; ++attempt) {
    std::string name = temporary_name(attempt);
    if (make(name.c_str())) {
      return name;
    }
    if (errno != EEXIST) {
      return {};
    }
  }
  return {};
}

// Removes the temporaries that killed runs left in `directory`: regular files named
// ".misc_backup." and 12 lower-case hex digits, owned by the user running the tool where
// the file system tells owners (it shows `own_copy`, the file this run just made there,
// as this user's). Only a run that holds the directory may call it; then none of them is
// in use, and none is the last copy of anything, since a device is written only after
// its copy took the name "misc_backup". Each is only unlinked, so a name that is another
// link to a file (the device open on `device`, whose status is `device_status`, and
// `own_copy` are skipped outright) costs that file nothing.
void remove_leftover_temporaries(int directory, int device, const struct stat &device_status,
                                 int own_copy);

#endif
