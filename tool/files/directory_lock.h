// SPDX-License-Identifier: Apache-2.0
// The working directory held for one run: the directory's own lock, which a run of an
// earlier release also takes, and the lock file's, which network file systems share.
#ifndef TOOL_FILES_DIRECTORY_LOCK_H
#define TOOL_FILES_DIRECTORY_LOCK_H

#include "tool/basics/failure.h"
#include "tool/basics/unique_fd.h"

inline constexpr const char *lock_file_name = ".misc_backup.lock";

// Takes the run's lock in `directory`, held until the returned descriptor is closed: a whole-file
// OFD write lock on ".misc_backup.lock", created if missing and never removed (a lock file that is
// removed can no longer exclude the run that still holds it), and left open to every user who may
// write the directory. Network file systems hand such locks to the server, so runs through other
// mounts and other hosts see it too, and the kernel or the server drops it when the run ends in any
// way.
outcome<unique_fd> lock_backup_directory(int directory);

// Takes the working directory for this run alone, until `directory` is closed: two runs
// in one directory would replace each other's backup.
step_result lock_working_directory(int directory);

#endif
