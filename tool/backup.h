// SPDX-License-Identifier: Apache-2.0
// The backup stage: the working directory held for this run, the checks on what stands
// at the name "misc_backup", and the copy of the device made aside and put at the name
// whole.
#ifndef TOOL_BACKUP_H
#define TOOL_BACKUP_H

#include "tool/failure.h"
#include "tool/unique_fd.h"

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

inline constexpr const char *backup_file_name = "misc_backup";
inline constexpr const char *lock_file_name = ".misc_backup.lock";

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

// Takes the run's lock in `directory`, held until `lock` is closed: a whole-file OFD
// write lock on ".misc_backup.lock", created if missing and never removed (a lock file
// that is removed can no longer exclude the run that still holds it), and left open to
// every user who may write the directory. Network file
// systems hand such locks to the server, so runs through other mounts and other hosts
// see it too, and the kernel or the server drops it when the run ends in any way.
step_result lock_backup_directory(int directory, unique_fd &lock);

// Takes the working directory for this run alone, until `directory` is closed: two runs
// in one directory would replace each other's backup.
step_result lock_working_directory(int directory);

// Whether "misc_backup" in `directory` is the device open on `device` (whose status is
// `device_status`): the same file, another name or node of it, or the file behind a
// loop device.
bool backup_is_the_device(int device, const struct stat &device_status, int directory);

// Whether the name is free for a new backup: absent, or a regular file that this run may
// rename over. Anything else there (a link, a directory, a FIFO, a device node) was not
// made by this tool.
bool backup_name_may_be_replaced(int directory);

// Whether `directory` is still linked into the file system and its "misc_backup" is the
// copy open on `backup`: only then may the device be written.
bool backup_is_still_in_place(int directory, int backup);

// A file being written aside (the backup, or the record of a write-back): a file in the
// working directory that has no name, or a hidden unique one where the file system
// cannot make nameless files. It appears at its name only once complete; until then what
// stood there stays whole. A temporary name is removed when the object goes.
class backup_file {
public:
  static std::optional<backup_file> create(int directory);

  backup_file(backup_file &&other) noexcept;
  backup_file &operator=(backup_file &&) = delete;
  backup_file(const backup_file &) = delete;
  backup_file &operator=(const backup_file &) = delete;
  ~backup_file();

  int fd() const { return file_.get(); }

  // Syncs the file, puts it at `name` in one step and syncs the directory.
  step_result put_in_place(const char *name = backup_file_name);

  // Where a failed put_in_place kept the copy, because the rename took away what stood
  // at "misc_backup": the name it has now, or empty.
  const std::string &kept_as() const { return kept_as_; }

  // Closes the file now; false when the close fails.
  bool close();

private:
  backup_file(int directory, unique_fd file, std::string temporary_name);
  bool give_temporary_name();

  void took_its_name();
  void keep_for_lost_backup();

  int directory_;
  unique_fd file_;
  std::string temporary_name_; // empty while the file has no name of its own
  std::string kept_as_;
};

#endif
