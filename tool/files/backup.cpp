// SPDX-License-Identifier: Apache-2.0
#include "tool/files/backup.h"

#include "tool/basics/file_io.h"
#include "tool/basics/interrupt_cleanup.h"
#include "tool/basics/messages.h"
#include "tool/device/device.h"
#include "tool/device/device_stack.h"
#include "tool/files/leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

namespace {

// Whether `name` still holds the file whose status was `former` (nullptr: nothing stood
// there), linked. A file that a client has deleted may still show with no links.
bool still_there(int directory, const char *name, const struct stat *former) {
  struct stat now {};
  if (fstatat(directory, name, &now, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  return former != nullptr && now.st_nlink > 0 && same_file(*former, now);
}

// Renames `from` to `to` in `directory`, unless something stands at `to`.
bool rename_unless_taken(int directory, const char *from, const char *to) {
  if (renameat2(directory, from, directory, to, RENAME_NOREPLACE) == 0) {
    return true;
  }
  struct stat there {};
  // Some file systems take no flags, and kernels before 3.15 have no renameat2: the
  // name is looked at first there.
  return (errno == EINVAL || errno == ENOSYS) &&
         fstatat(directory, to, &there, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT &&
         renameat(directory, from, directory, to) == 0;
}

} // namespace

bool backup_is_the_device(int device, const struct stat &device_status, int directory) {
  struct stat backup_status {};
  if (fstatat(directory, backup_file_name, &backup_status, 0) != 0) {
    return false;
  }
  return is_the_device(device, device_status, backup_status);
}

bool backup_name_may_be_replaced(int directory) {
  struct stat status {};
  if (fstatat(directory, backup_file_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT;
  }
  struct stat directory_status {};
  if (!S_ISREG(status.st_mode) || fstat(directory, &directory_status) != 0) {
    return false;
  }
  // In a sticky directory (/tmp, a shared drop folder) only the owner of a file or of the
  // directory may rename over it: found now, not after the whole copy.
  const uid_t self = geteuid();
  return !(directory_status.st_mode & S_ISVTX) || self == 0 || status.st_uid == self ||
         directory_status.st_uid == self;
}

bool backup_is_still_in_place(int directory, int backup) {
  struct stat directory_status {};
  struct stat copy {};
  struct stat at_the_name {};
  if (fstat(directory, &directory_status) != 0 || directory_status.st_nlink == 0 ||
      fstat(backup, &copy) != 0 ||
      fstatat(directory, backup_file_name, &at_the_name, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(at_the_name.st_mode)) {
    return false;
  }
  // A network client may answer a look-up from what it saw a moment ago; an open asks the
  // server what the name holds now, and a client that finds another file there than it
  // knew refuses the open.
  const unique_fd opened(openat(directory, backup_file_name,
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  return opened.valid() && fstat(opened.get(), &at_the_name) == 0 &&
         copy.st_dev == at_the_name.st_dev && copy.st_ino == at_the_name.st_ino;
}

std::optional<backup_file> backup_file::create(int directory) {
  const mode_t owner_only = S_IRUSR | S_IWUSR;
  unique_fd file(openat(directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, owner_only));
  if (file.valid()) {
    return backup_file(directory, std::move(file), {});
  }
  // Some file systems (FAT, some network ones) cannot make nameless files.
  const interrupts_held held;
  std::string name = with_unique_name([&](const char *candidate) {
    file = unique_fd(openat(directory, candidate,
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, owner_only));
    return file.valid();
  });
  if (name.empty()) {
    return std::nullopt;
  }
  remove_on_interrupt(directory, file.get(), name.c_str());
  return backup_file(directory, std::move(file), std::move(name));
}

backup_file::backup_file(int directory, unique_fd file, std::string temporary_name)
    : directory_(directory), file_(std::move(file)), temporary_name_(std::move(temporary_name)) {}

backup_file::backup_file(backup_file &&other) noexcept
    : directory_(other.directory_), file_(std::move(other.file_)),
      temporary_name_(std::move(other.temporary_name_)), kept_as_(std::move(other.kept_as_)) {
  other.temporary_name_.clear();
}

backup_file::~backup_file() {
  if (!temporary_name_.empty()) {
    const interrupts_held held;
    forget_on_interrupt();
    // Emptied first: on a full file system even an unlink may need room.
    if (file_.valid()) {
      [[maybe_unused]] const int emptied = ftruncate(file_.get(), 0);
    }
    unlinkat(directory_, temporary_name_.c_str(), 0);
  }
}

// A nameless file can only be linked under a new name, never over an existing one, so
// it gets a temporary name that is then renamed over "misc_backup".
bool backup_file::give_temporary_name() {
  const std::string proc_path = "/proc/self/fd/" + std::to_string(file_.get());
  const interrupts_held held;
  temporary_name_ = with_unique_name([&](const char *candidate) {
    // AT_EMPTY_PATH needs a capability that an unprivileged run may lack; /proc does not.
    return linkat(file_.get(), "", directory_, candidate, AT_EMPTY_PATH) == 0 ||
           (errno != EEXIST &&
            linkat(AT_FDCWD, proc_path.c_str(), directory_, candidate, AT_SYMLINK_FOLLOW) == 0);
  });
  if (temporary_name_.empty()) {
    return false;
  }
  remove_on_interrupt(directory_, file_.get(), temporary_name_.c_str());
  return true;
}

void backup_file::took_its_name() {
  temporary_name_.clear();
  forget_on_interrupt();
}

// A failed rename may still have taken the former backup away: an SMB client deletes the
// name it renames over and then tries again, and the server keeps a deleted name that
// another open holds until that is closed. This copy then stays, at "misc_backup" where
// the name is free, or else at a name of its own that the message gives.
void backup_file::keep_for_lost_backup() {
  if (rename_unless_taken(directory_, temporary_name_.c_str(), backup_file_name)) {
    took_its_name();
    [[maybe_unused]] const bool synced = sync_fd(directory_);
    return;
  }
  const std::string kept = temporary_name_.substr(1); // the hidden name, shown
  if (rename_unless_taken(directory_, temporary_name_.c_str(), kept.c_str())) {
    took_its_name();
    [[maybe_unused]] const bool synced = sync_fd(directory_);
    kept_as_ = kept;
  }
}

bool backup_file::close() {
  return file_.close();
}

step_result backup_file::put_in_place(const char *name) {
  if (!sync_fd(file_.get())) {
    return io_failure(messages::close_backup);
  }
  if (temporary_name_.empty() && !give_temporary_name()) {
    return io_failure(messages::close_backup);
  }
  {
    // Once renamed, the file is in place: no signal may remove it by its former name.
    const interrupts_held held;
    struct stat former {};
    const bool former_there = fstatat(directory_, name, &former, AT_SYMLINK_NOFOLLOW) == 0;
    if (renameat(directory_, temporary_name_.c_str(), directory_, name) != 0) {
      if (name == std::string_view(backup_file_name) &&
          !still_there(directory_, name, former_there ? &former : nullptr)) {
        keep_for_lost_backup();
      }
      return io_failure(messages::close_backup);
    }
    took_its_name();
  }
  // The new name is durable only once the directory that holds it is synced.
  if (!sync_fd(directory_)) {
    return io_failure(messages::close_backup);
  }
  return {};
}
