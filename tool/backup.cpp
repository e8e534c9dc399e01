// SPDX-License-Identifier: Apache-2.0
#include "tool/backup.h"

#include "tool/device.h"

#include "tool/device_stack.h"
#include "tool/file_copy.h"
#include "tool/interrupt_cleanup.h"
#include "tool/messages.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string_view>

namespace {

constexpr int tries_for_a_unique_name = 100;
constexpr std::string_view temporary_prefix = ".misc_backup.";
constexpr std::size_t temporary_hex_digits = 12;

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

// Tries fresh names until `make` succeeds with one; `make` fails with EEXIST when the
// name is taken. Returns the name used, or an empty string.
template <typename Make> std::string with_unique_name(Make make) {
  for (int attempt = 0; attempt < tries_for_a_unique_name; ++attempt) {
    std::string name = random_temporary_name();
    if (name.empty()) {
      return {};
    }
    if (make(name.c_str())) {
      return name;
    }
    if (errno != EEXIST) {
      return {};
    }
  }
  return {};
}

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

// Whether `status` is the device being stamped: the same file, or a file anywhere
// under it (the image behind a loop, or behind a loop under that one).
bool is_the_device(int device, const struct stat &device_status, const struct stat &status) {
  return same_file(device_status, status) || stack_holds_file(device, device_status, status);
}

// A leftover is only ever unlinked, never emptied: another link to it (the device, an
// archive, a deduplicated twin) must keep its bytes, and an unlink costs no room anyway
// beyond the directory entry. Someone else's file is not this tool's to remove, where
// the file system can tell whose it is.
bool may_remove_leftover(const sweep_scope &scope, const struct stat &seen) {
  return S_ISREG(seen.st_mode) && (!scope.owners_shown || seen.st_uid == geteuid()) &&
         !same_file(seen, scope.own_copy) &&
         !is_the_device(scope.device, scope.device_status, seen);
}

// Everyone who may write the directory may run the tool in it, so the lock file is
// theirs to open too: it belongs to the directory's owner and group, and whoever may
// write the directory may write it. It is empty and never read.
mode_t lock_file_mode(const struct stat &directory) {
  mode_t mode = S_IRUSR | S_IWUSR;
  if ((directory.st_mode & S_IWGRP) != 0) {
    mode |= S_IRGRP | S_IWGRP;
  }
  if ((directory.st_mode & S_IWOTH) != 0) {
    mode |= S_IROTH | S_IWOTH;
  }
  return mode;
}

// Gives the lock file open on `lock` (status `status`) the owner and mode that let every
// user of the directory open it, where this run may: root, or the file's owner. A lock
// file left narrower by an earlier release is widened so. What cannot be changed is left;
// the lock still holds for this run.
void share_lock_file(int lock, const struct stat &status, int directory) {
  struct stat folder {};
  const uid_t self = geteuid();
  if (fstat(directory, &folder) != 0 || (self != 0 && status.st_uid != self)) {
    return;
  }
  if (self == 0 && (status.st_uid != folder.st_uid || status.st_gid != folder.st_gid)) {
    [[maybe_unused]] const int given = fchown(lock, folder.st_uid, folder.st_gid);
  }
  const mode_t mode = lock_file_mode(folder);
  if ((status.st_mode & 07777) != mode) {
    [[maybe_unused]] const int widened = fchmod(lock, mode);
  }
}

// Opens the lock file, made if missing. One that exists is opened without O_CREAT: in a
// sticky directory such an open of another user's file is refused (fs.protected_regular).
unique_fd open_lock_file(int directory) {
  constexpr int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  for (int attempt = 0; attempt < 2; ++attempt) {
    unique_fd lock(openat(directory, lock_file_name, flags));
    if (lock.valid() || errno != ENOENT) {
      return lock;
    }
    lock =
        unique_fd(openat(directory, lock_file_name, flags | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR));
    if (lock.valid() || errno != EEXIST) {
      return lock;
    }
  }
  return unique_fd();
}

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
  // Some file systems take no flags; the name is looked at first there.
  return errno == EINVAL && fstatat(directory, to, &there, AT_SYMLINK_NOFOLLOW) != 0 &&
         errno == ENOENT && renameat(directory, from, directory, to) == 0;
}

} // namespace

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

step_result lock_backup_directory(int directory, unique_fd &lock) {
  lock = open_lock_file(directory);
  struct stat status {};
  if (!lock.valid()) {
    // A lock file that is there but not ours to open: the person must look at it. A
    // directory we may not use is the backup's failure, as ever.
    const bool refused = errno == EACCES || errno == EPERM;
    struct stat there {};
    const bool present = fstatat(directory, lock_file_name, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISREG(there.st_mode);
    return refused && present ? open_failure(messages::open_lock)
                              : open_failure(messages::open_backup);
  }
  if (fstat(lock.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return open_failure(messages::open_backup);
  }
  share_lock_file(lock.get(), status, directory);
  struct flock whole_file {};
  whole_file.l_type = F_WRLCK;
  whole_file.l_whence = SEEK_SET;
  if (fcntl(lock.get(), F_OFD_SETLK, &whole_file) == 0) {
    return {};
  }
  return errno == EAGAIN || errno == EACCES ? io_failure(messages::busy)
                                            : open_failure(messages::open_backup);
}

step_result lock_working_directory(int directory) {
  if (flock(directory, LOCK_EX | LOCK_NB) == 0) {
    return {};
  }
  return errno == EWOULDBLOCK ? io_failure(messages::busy) : open_failure(messages::open_backup);
}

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
