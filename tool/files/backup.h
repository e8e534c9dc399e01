// SPDX-License-Identifier: Apache-2.0
// The backup file: the checks on what stands at the name "misc_backup", and the copy of
// the device made aside and put at the name whole.
#ifndef TOOL_FILES_BACKUP_H
#define TOOL_FILES_BACKUP_H

#include "tool/basics/failure.h"
#include "tool/basics/unique_fd.h"

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

inline constexpr const char *backup_file_name = "misc_backup";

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
