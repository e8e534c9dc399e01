// SPDX-License-Identifier: Apache-2.0
#include "tool/files/directory_lock.h"

#include "tool/basics/messages.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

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

// Whether the file open on `lock` (status `status`) is surely the lock file that this
// run (`made`) or an earlier one made: another user may have put anything at its name in
// a directory they may write, such as a hard link to a file of this user's. Only such a
// file has its owner or mode changed.
bool is_own_lock_file(const struct stat &status, bool made) {
  return made || (S_ISREG(status.st_mode) && status.st_size == 0 && status.st_nlink == 1 &&
                  status.st_uid == geteuid());
}

// Gives the lock file open on `lock` (status `status`) the mode, and where this run made
// it the owner and group, that let every user of the directory open it. A lock file left
// narrower by an earlier release is widened so. What cannot be changed is left; the lock
// still holds for this run.
void share_lock_file(int lock, const struct stat &status, int directory, bool made) {
  struct stat folder {};
  if (!is_own_lock_file(status, made) || fstat(directory, &folder) != 0) {
    return;
  }
  if (made && geteuid() == 0 &&
      (status.st_uid != folder.st_uid || status.st_gid != folder.st_gid)) {
    [[maybe_unused]] const int given = fchown(lock, folder.st_uid, folder.st_gid);
  }
  const mode_t mode = lock_file_mode(folder);
  if ((status.st_mode & 07777) != mode) {
    [[maybe_unused]] const int widened = fchmod(lock, mode);
  }
}

// The lock file as opened, and whether this run made it.
struct opened_lock_file {
  unique_fd fd;
  bool made = false;
};

// Opens the lock file, made if missing. One that exists is opened without O_CREAT: in a
// sticky directory such an open of another user's file is refused (fs.protected_regular).
opened_lock_file open_lock_file(int directory) {
  constexpr int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  for (int attempt = 0; attempt < 2; ++attempt) {
    unique_fd lock(openat(directory, lock_file_name, flags));
    if (lock.valid() || errno != ENOENT) {
      return {std::move(lock), false};
    }
    lock =
        unique_fd(openat(directory, lock_file_name, flags | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR));
    if (lock.valid() || errno != EEXIST) {
      const bool made = lock.valid();
      return {std::move(lock), made};
    }
  }
  return {};
}

} // namespace

outcome<unique_fd> lock_backup_directory(int directory) {
  opened_lock_file opened = open_lock_file(directory);
  unique_fd &lock = opened.fd;
  const bool made = opened.made;
  struct stat status {};
  if (!lock.valid()) {
    // A lock file that is there but not ours to open: the person must look at it. A
    // directory we may not use is the backup's failure, as ever.
    const bool refused = errno == EACCES || errno == EPERM;
    struct stat there {};
    const bool present = fstatat(directory, lock_file_name, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISREG(there.st_mode);
    return refused && present
               ? open_failure(messages::open_lock, failure_reason::directory_unusable)
               : open_failure(messages::open_backup, failure_reason::directory_unusable);
  }
  if (fstat(lock.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return open_failure(messages::open_backup, failure_reason::directory_unusable);
  }
  share_lock_file(lock.get(), status, directory, made);
  struct flock whole_file {};
  whole_file.l_type = F_WRLCK;
  whole_file.l_whence = SEEK_SET;
  // Kernels before 3.15 know no open file description locks (EINVAL). The process's own
  // lock then holds as well: this run never opens the lock file a second time, whose
  // close would let it go.
  if (fcntl(lock.get(), F_OFD_SETLK, &whole_file) == 0 ||
      (errno == EINVAL && fcntl(lock.get(), F_SETLK, &whole_file) == 0)) {
    return std::move(lock);
  }
  return errno == EAGAIN || errno == EACCES
             ? io_failure(messages::busy, failure_reason::directory_locked)
             : open_failure(messages::open_backup, failure_reason::directory_unusable);
}

step_result lock_working_directory(int directory) {
  if (flock(directory, LOCK_EX | LOCK_NB) == 0) {
    return {};
  }
  return errno == EWOULDBLOCK
             ? io_failure(messages::busy, failure_reason::directory_locked)
             : open_failure(messages::open_backup, failure_reason::directory_unusable);
}
