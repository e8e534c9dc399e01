// SPDX-License-Identifier: Apache-2.0
#include "tool/stamping.h"

#include "tool/backup.h"
#include "tool/block_writer.h"
#include "tool/device_kind.h"
#include "tool/file_copy.h"
#include "tool/flash_writer.h"
#include "tool/messages.h"
#include "tool/pending_record.h"
#include "tool/ubi_writer.h"
#include "tool/unique_fd.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

constexpr copy_messages backup_copy = {messages::read_input, messages::write_backup};

// Copies an image's data extents only, so that its holes stay holes in the backup. A
// file that ends before its size says ends the copy as a read fault.
step_result copy_data_extents(int device, int backup, std::uint64_t size, progress_meter *meter) {
  std::uint64_t from = 0;
  while (const std::optional<data_extent> extent = next_data_extent(device, from, size)) {
    std::uint64_t offset = extent->start;
    if (const step_result failed =
            copy_range(device, backup, offset, extent->end, backup_copy, meter)) {
      return failed;
    }
    if (offset < extent->end) {
      return io_failure(messages::read_input);
    }
    from = extent->end;
  }
  return {};
}

// Some files hold more than their size says (procfs gives 0): one read at the end finds
// out, and such a file is copied to its real end. An ordinary file costs that one read.
step_result copy_past_the_size(int device, int backup, std::uint64_t &length,
                               progress_meter *meter) {
  std::array<char, 4096> probe;
  const ssize_t got = read_at(device, probe.data(), probe.size(), length);
  if (got < 0) {
    return io_failure(messages::read_input);
  }
  if (got == 0) {
    return {};
  }
  if (!write_at(backup, probe.data(), static_cast<std::size_t>(got), length)) {
    return io_failure(messages::write_backup);
  }
  length += static_cast<std::uint64_t>(got);
  return copy_range(device, backup, length, to_the_end, backup_copy, meter);
}

// Some file systems (FAT through FUSE) refuse to set a file to the length it already
// has, so the length is set only where it differs: a copy that ends in a hole.
bool set_length(int fd, std::uint64_t length) {
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    return false;
  }
  return static_cast<std::uint64_t>(status.st_size) == length ||
         ftruncate(fd, file_offset(length)) == 0;
}

// Copies an image whole and sets the backup's exact length. An image whose size changed
// while it was copied was being written by someone else: its copy is no backup.
step_result copy_regular_file(int device, std::uint64_t size, int backup, std::uint64_t &length,
                              progress_meter *meter) {
  length = size;
  if (const step_result failed = copy_data_extents(device, backup, size, meter)) {
    return failed;
  }
  if (!set_length(backup, size)) {
    return io_failure(messages::write_backup);
  }
  if (const step_result failed = copy_past_the_size(device, backup, length, meter)) {
    return failed;
  }
  struct stat after {};
  if (fstat(device, &after) != 0 || static_cast<std::uint64_t>(after.st_size) != size) {
    return io_failure(messages::read_input);
  }
  return {};
}

// Copies the whole device into the backup; `length` receives the backup's length.
step_result copy_device(int device, const struct stat &status, int backup, std::uint64_t &length,
                        progress_meter *meter) {
  if (S_ISREG(status.st_mode)) {
    return copy_regular_file(device, static_cast<std::uint64_t>(status.st_size), backup, length,
                             meter);
  }
  length = 0;
  return copy_range(device, backup, length, to_the_end, backup_copy, meter);
}

bool is_read_only_block_device(int fd, const struct stat &status) {
  int read_only = 0;
  return S_ISBLK(status.st_mode) && ioctl(fd, BLKROGET, &read_only) == 0 && read_only != 0;
}

// Whether what was opened at the path may be written: the very file or device that was
// backed up, an image still as long as its backup, a device that takes writes.
bool may_write(int fd, const struct stat &backed_up, std::uint64_t length) {
  struct stat status {};
  return fstat(fd, &status) == 0 && same_file(status, backed_up) &&
         (!S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) == length) &&
         !is_read_only_block_device(fd, status);
}

// Opens the device for writing in place, and for reading the stamp back: never created,
// never truncated, so an interrupted write-back cannot shorten an image and a mistyped
// path makes no file. Opened without blocking (a FIFO put at the path) and without becoming the
// controlling terminal (a terminal put there), then checked before anything is written.
unique_fd open_device_for_writing(const char *device, const struct stat &backed_up,
                                  std::uint64_t length) {
  unique_fd out(open(device, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!out.valid() || !may_write(out.get(), backed_up, length)) {
    return unique_fd();
  }
  const int flags = fcntl(out.get(), F_GETFL);
  if (flags < 0 || fcntl(out.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return unique_fd();
  }
  return out;
}

// Takes the working directory for this run alone: the directory's own lock first, which
// a run of an earlier release also takes, then the lock file's.
step_result hold_working_directory(int directory, unique_fd &lock) {
  if (const step_result failed = lock_working_directory(directory)) {
    return failed;
  }
  return lock_backup_directory(directory, lock);
}

// The backup stage: ends with the complete copy written aside, not yet in place.
step_result back_up(int device, const struct stat &device_status, int directory,
                    std::optional<backup_file> &backup, std::uint64_t &length,
                    progress_meter *meter) {
  remove_leftover_temporaries(directory, device, device_status);
  if (backup_is_the_device(device, device_status, directory)) {
    return io_failure(messages::same_file);
  }
  if (!backup_name_may_be_replaced(directory)) {
    return open_failure(messages::open_backup);
  }
  std::optional<backup_file> created = backup_file::create(directory);
  if (!created) {
    return open_failure(messages::open_backup);
  }
  backup.emplace(std::move(*created));
  return copy_device(device, device_status, backup->fd(), length, meter);
}

// Opens the device for the backup. The open neither blocks (a FIFO at the path) nor
// adopts a terminal; whatever is not a device to stamp is refused before anything is
// created, so the previous backup stays.
unique_fd open_device_for_reading(const char *device, struct stat &status) {
  unique_fd in(open(device, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in.valid() || fstat(in.get(), &status) != 0 ||
      kind_of_device(in.get(), status) == device_kind::other) {
    return unique_fd();
  }
  const int flags = fcntl(in.get(), F_GETFL);
  if (flags < 0 || fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return unique_fd();
  }
  return in;
}

// Each kind of device has its own way of taking the field.
step_result write_field(const char *device, int out, const struct stat &status, int backup,
                        std::uint64_t length, const version_field &field) {
  switch (kind_of_device(out, status)) {
  case device_kind::raw_flash:
    return write_field_to_flash(out, backup, length, field);
  case device_kind::ubi_volume:
    return write_field_to_ubi_volume(out, status, backup, length, field);
  case device_kind::image_file:
  case device_kind::block_device:
  case device_kind::other:
    break;
  }
  return write_field_block(device, out, status, backup, length, field);
}

// A descriptor that holds the file open on `fd` (path `device`, status `status`) without
// reading or writing it: O_PATH opens no device. Reached through /proc, so that it is that
// very file; where /proc is not mounted, through the path, and only if it is still that
// file.
unique_fd pin(int fd, const char *device, const struct stat &status) {
  unique_fd pinned(open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_PATH | O_CLOEXEC));
  if (pinned.valid()) {
    return pinned;
  }
  pinned = unique_fd(open(device, O_PATH | O_CLOEXEC));
  struct stat now {};
  if (!pinned.valid() || fstat(pinned.get(), &now) != 0 || !same_file(now, status)) {
    return unique_fd();
  }
  return pinned;
}

// The bytes that the write-back onto the device open on `fd` may leave neither old nor
// new if it is cut short. Block devices and image files get one block that differs from
// the backup only in the field, so any mix of its sectors is old or stamped; a dynamic
// UBI volume's eraseblock changes atomically.
std::optional<byte_range> range_at_risk(int fd, const struct stat &status, device_kind kind,
                                        std::uint64_t length) {
  switch (kind) {
  case device_kind::raw_flash:
    return flash_range_at_risk(fd, length);
  case device_kind::ubi_volume:
    return ubi_range_at_risk(status, length);
  case device_kind::image_file:
  case device_kind::block_device:
  case device_kind::other:
    break;
  }
  return std::nullopt;
}

// The record that the write-back of `backup` onto the device open on `fd` needs, if any.
step_result plan_record(const char *device, int fd, const struct stat &status, int backup,
                        std::uint64_t length, const version_field &field,
                        std::optional<pending_write_back> &record) {
  const device_kind kind = kind_of_device(fd, status);
  const std::optional<byte_range> at_risk = range_at_risk(fd, status, kind, length);
  struct stat backup_status {};
  if (!at_risk) {
    return {};
  }
  if (fstat(backup, &backup_status) != 0) {
    return io_failure(messages::close_backup);
  }
  record = describe_write_back(device, status, kind, length, *at_risk, field, backup_status);
  return {};
}

// The write-back from the backup in place on `backup`. Where a `record` is due, it stays
// in the directory until the stamp is read back, so that a run after a cut or a failure
// finishes the job from "misc_backup" instead of backing up the damaged device.
step_result write_back_recorded(const char *device, const struct stat &backed_up, int directory,
                                int backup, std::uint64_t length,
                                const std::optional<pending_write_back> &record,
                                const version_field &field) {
  // A directory removed, or another file put at the backup's name, meanwhile: the copy
  // is nowhere a person would find it, so the device is not touched.
  if (!backup_is_still_in_place(directory, backup)) {
    return io_failure(messages::close_backup);
  }
  if (record) {
    if (const step_result failed = put_pending_record(directory, *record)) {
      return failed;
    }
  }
  const step_result written = write_back(device, backed_up, backup, length, field);
  // A device that could not be opened for writing holds what it held: the record would
  // only say otherwise. Any later failure may have left the device damaged.
  if (record && (!written || is_open_failure(*written))) {
    if (const step_result failed = remove_pending_record(directory)) {
      return written ? written : failed;
    }
  }
  return written;
}

// Whether the device open on `in` holds the backup's bytes everywhere outside the range
// that the unfinished write-back may have changed, and is as long as it was.
bool holds_backup_outside(int in, const struct stat &status, int backup,
                          const pending_write_back &record) {
  const byte_range whole{0, record.length};
  // A static volume whose update was cut reads nothing until it is written again: it is
  // known by its identity alone, and its length is the backup's.
  if (record.may_change == whole) {
    return true;
  }
  if (known_size(in, status) != record.length) {
    return false;
  }
  std::vector<char> device_bytes(copy_block_size);
  std::vector<char> backup_bytes(copy_block_size);
  for (const byte_range part :
       {byte_range{0, record.may_change.start}, byte_range{record.may_change.end, record.length}}) {
    for (std::uint64_t at = part.start; at < part.end; at += copy_block_size) {
      const auto size =
          static_cast<std::size_t>(std::min<std::uint64_t>(copy_block_size, part.end - at));
      if (read_at(in, device_bytes.data(), size, at) != static_cast<ssize_t>(size) ||
          read_at(backup, backup_bytes.data(), size, at) != static_cast<ssize_t>(size) ||
          !std::equal(device_bytes.begin(),
                      device_bytes.begin() + static_cast<std::ptrdiff_t>(size),
                      backup_bytes.begin())) {
        return false;
      }
    }
  }
  return true;
}

// A run that finds the record of an unfinished write-back: where the device open on `in`
// is still the one recorded, and "misc_backup" the copy recorded, the write-back is done
// again from "misc_backup", which stays as it is. Anything else is refused untouched.
step_result finish_write_back(const char *device, unique_fd &in, const struct stat &status,
                              int directory, const std::optional<pending_write_back> &record,
                              const version_field &field) {
  const unique_fd backup(openat(directory, backup_file_name,
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat backup_status {};
  if (!record || !backup.valid() || fstat(backup.get(), &backup_status) != 0 ||
      !is_recorded_backup(*record, backup_status) ||
      !is_recorded_device(*record, status, kind_of_device(in.get(), status)) ||
      !holds_backup_outside(in.get(), status, backup.get(), *record)) {
    return open_failure(messages::unfinished);
  }
  if (!in.close()) {
    return io_failure(messages::close_input);
  }
  if (!backup_is_still_in_place(directory, backup.get())) {
    return io_failure(messages::close_backup);
  }
  if (const step_result failed = write_back(device, status, backup.get(), record->length, field)) {
    return failed;
  }
  return remove_pending_record(directory);
}

} // namespace

step_result write_back(const char *device, const struct stat &backed_up, int backup,
                       std::uint64_t length, const version_field &field) {
  unique_fd out = open_device_for_writing(device, backed_up, length);
  if (!out.valid()) {
    return open_failure(messages::open_output);
  }
  if (const step_result failed = write_field(device, out.get(), backed_up, backup, length, field)) {
    return failed;
  }
  if (!out.close()) {
    return io_failure(messages::close_output);
  }
  return {};
}

step_result back_up_and_stamp(const char *device, const version_field &field) {
  struct stat backed_up {};
  unique_fd in = open_device_for_reading(device, backed_up);
  if (!in.valid()) {
    return open_failure(messages::open_input);
  }
  // Held until the end: while the backed-up file stays open, no other file can take its
  // inode number, so the write-back's identity check cannot be fooled by a new file.
  const unique_fd pinned = pin(in.get(), device, backed_up);
  if (!pinned.valid()) {
    return open_failure(messages::open_input);
  }
  unique_fd directory(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) {
    return open_failure(messages::open_backup);
  }
  unique_fd lock;
  if (const step_result failed = hold_working_directory(directory.get(), lock)) {
    return failed;
  }
  // The last write-back from this directory did not finish: "misc_backup" is the only
  // good copy of that device, and backing the device up again would throw it away.
  if (const record_lookup found = find_pending_record(directory.get()); found.present) {
    return finish_write_back(device, in, backed_up, directory.get(), found.record, field);
  }
  // Where a person watches, the line lasts until the backup is on disk, and is gone
  // before anything else is said.
  std::optional<progress_meter> meter;
  if (progress_meter::watched(STDERR_FILENO)) {
    meter.emplace(STDERR_FILENO, known_size(in.get(), backed_up));
  }
  progress_meter *const watching = meter ? &*meter : nullptr;
  std::optional<backup_file> backup;
  std::uint64_t length = 0;
  if (const step_result failed =
          back_up(in.get(), backed_up, directory.get(), backup, length, watching)) {
    return failed;
  }
  std::optional<pending_write_back> record;
  if (const step_result failed =
          plan_record(device, in.get(), backed_up, backup->fd(), length, field, record)) {
    return failed;
  }
  if (!in.close()) {
    return io_failure(messages::close_input);
  }
  if (watching != nullptr) {
    watching->syncing();
  }
  if (const step_result failed = backup->put_in_place()) {
    return failed;
  }
  meter.reset();
  if (const step_result failed = write_back_recorded(device, backed_up, directory.get(),
                                                     backup->fd(), length, record, field)) {
    return failed;
  }
  if (!backup->close()) {
    return io_failure(messages::close_backup);
  }
  return {};
}
