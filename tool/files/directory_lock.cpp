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

// Gives the lock file that this run has just made, open on `lock` (status `status`), the
// owner and group of the directory and the mode that let every user of the directory open
// it. Only the run that made a file changes its mode or owner: a file found at the name
// may be another user's plant, such as an empty file of this user's renamed there, and
// one narrowed here would keep every descriptor that others opened on it while it was
// wide, though it would then look like a file no one else could write. What cannot be
// changed is left; the lock still holds for this run.
void share_made_lock_file(int lock, const struct stat &status, int directory) {
  struct stat folder {};
  if (fstat(directory, &folder) != 0) {
    return;
  }
  if (geteuid() == 0 && (status.st_uid != folder.st_uid || status.st_gid != folder.st_gid)) {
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
  if (made) {
    share_made_lock_file(lock.get(), status, directory);
  }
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
