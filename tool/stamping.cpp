// SPDX-License-Identifier: Apache-2.0
#include "tool/stamping.h"

#include "tool/backup.h"
#include "tool/block_writer.h"
#include "tool/content_digest.h"
#include "tool/device.h"
#include "tool/directory_lock.h"
#include "tool/file_copy.h"
#include "tool/flash_writer.h"
#include "tool/leftovers.h"
#include "tool/messages.h"
#include "tool/pending_record.h"
#include "tool/ubi_writer.h"
#include "tool/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

namespace {

// Takes the working directory for this run alone: the directory's own lock first, which
// a run of an earlier release also takes, then the lock file's.
step_result hold_working_directory(int directory, unique_fd &lock) {
  if (const step_result failed = lock_working_directory(directory)) {
    return failed;
  }
  return lock_backup_directory(directory, lock);
}

// The backup stage: ends with the complete copy written aside, not yet in place.
step_result back_up(const held_device &held, int directory, std::optional<backup_file> &backup,
                    std::uint64_t &length, content_digest *digest, progress_meter *meter) {
  const int device = held.fd.get();
  const struct stat &device_status = held.status;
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
  // After the copy's file is made: it shows whether the file system tells owners.
  remove_leftover_temporaries(directory, device, device_status, backup->fd());
  // Raw flash hands over a page that its ECC could not correct as if it were data: only
  // the chip's count of such reads tells. Other devices are not asked.
  const bool flash = held.kind == device_kind::raw_flash;
  const std::optional<std::uint32_t> failed_reads =
      flash ? uncorrectable_reads(device) : std::nullopt;
  if (const step_result failed =
          copy_device(device, device_status, backup->fd(), length, meter, digest)) {
    return failed;
  }
  // A count that cannot be read tells nothing of what was read.
  if (flash && (!failed_reads || uncorrectable_reads(device) != failed_reads)) {
    return io_failure(messages::read_input);
  }
  return {};
}

// Each kind of device has its own way of taking the field.
step_result write_field(const char *device, int out, const held_device &held, int backup,
                        std::uint64_t length, const version_field &field) {
  const struct stat &status = held.status;
  switch (held.kind) {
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

// Finds the bytes that the write-back onto the device open on `fd` may leave neither old
// nor new if it is cut short. Block devices and image files get one block that differs
// from the backup only in the field, so any mix of its sectors is old or stamped; a
// dynamic UBI volume's eraseblock changes atomically. False where what decides it cannot
// be read.
bool range_at_risk(int fd, const struct stat &status, device_kind kind, std::uint64_t length,
                   std::optional<byte_range> &at_risk) {
  switch (kind) {
  case device_kind::raw_flash:
    return flash_range_at_risk(fd, length, at_risk);
  case device_kind::ubi_volume:
    return ubi_range_at_risk(status, length, at_risk);
  case device_kind::image_file:
  case device_kind::block_device:
  case device_kind::other:
    break;
  }
  at_risk.reset();
  return true;
}

// Whether the write-back onto a device of `kind` may need a record, which carries the
// digest of the backup's bytes.
bool may_need_record(device_kind kind) {
  return kind == device_kind::raw_flash || kind == device_kind::ubi_volume;
}

// The record that the write-back of `backup` (whose bytes have the digest `digest`) onto
// the device open on `fd` needs, if any.
step_result plan_record(const char *device, const held_device &held, int backup,
                        std::uint64_t length, const version_field &field,
                        const content_digest *digest, std::optional<pending_write_back> &record) {
  const struct stat &status = held.status;
  const device_kind kind = held.kind;
  std::optional<byte_range> at_risk;
  // A write-back whose risk is not known is not made: it would go without its record.
  if (!range_at_risk(held.fd.get(), status, kind, length, at_risk)) {
    return open_failure(messages::open_output);
  }
  struct stat backup_status {};
  if (!at_risk) {
    return {};
  }
  if (fstat(backup, &backup_status) != 0 || digest == nullptr) {
    return io_failure(messages::close_backup);
  }
  record = describe_write_back(device, status, kind, length, *at_risk, field, backup_status,
                               digest->text());
  return {};
}

// Opens the device for the write-back onto `out`, and takes its lock where the held
// descriptor no longer does.
step_result open_for_write_back(const char *device, held_device &held, std::uint64_t length,
                                unique_fd &out) {
  // UBI refuses its requests while another descriptor is open on the volume, and then
  // keeps other runs out by itself; the lock passes to the written descriptor.
  if (held.kind == device_kind::ubi_volume && !held.fd.close()) {
    return io_failure(messages::close_input);
  }
  out = open_device_for_writing(device, held, length);
  if (!out.valid()) {
    return open_failure(messages::open_output);
  }
  if (!held.fd.valid()) {
    return lock_device(out.get());
  }
  return {};
}

// Writes the field onto the device open on `out`, and closes it.
step_result write_opened(const char *device, unique_fd &out, const held_device &held, int backup,
                         std::uint64_t length, const version_field &field) {
  if (const step_result failed = write_field(device, out.get(), held, backup, length, field)) {
    return failed;
  }
  if (!out.close()) {
    return io_failure(messages::close_output);
  }
  return {};
}

// Opens the device for writing, then looks once more that "misc_backup" in `directory`
// is still the copy on `backup`: where locks stay on a network client, a run through
// another mount may have put its own copy there meanwhile, and the device's former
// content would then be in no file. `touched` tells whether the device was written to.
step_result write_back_in_place(const char *device, held_device &held, int directory, int backup,
                                std::uint64_t length, const version_field &field, bool &touched) {
  touched = false;
  unique_fd out;
  if (const step_result failed = open_for_write_back(device, held, length, out)) {
    return failed;
  }
  if (!backup_is_still_in_place(directory, backup)) {
    return io_failure(messages::close_backup);
  }
  touched = true;
  return write_opened(device, out, held, backup, length, field);
}

// The write-back from the backup in place on `backup`. Where a `record` is due, it stays
// in the directory until the stamp is read back, so that a run after a cut or a failure
// finishes the job from "misc_backup" instead of backing up the damaged device.
step_result write_back_recorded(const char *device, held_device &held, int directory, int backup,
                                std::uint64_t length,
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
  bool touched = false;
  const step_result written =
      write_back_in_place(device, held, directory, backup, length, field, touched);
  // A device that was not written to, or that refused to be (a failure to open it,
  // as a busy UBI volume's refused update is), holds what it held: the record would only
  // say otherwise. Any other failure may have left the device damaged.
  if (record && (!written || !touched || is_open_failure(*written))) {
    if (const step_result failed = remove_pending_record(directory)) {
      return written ? written : failed;
    }
  }
  return written;
}

// Refuses to finish the write-back of `record`: the person is told which device
// "misc_backup" belongs to, where the record tells.
failure refuse_to_finish(const std::optional<pending_write_back> &record) {
  if (!record) {
    return open_failure(messages::unfinished);
  }
  const std::string device = printable_text(record->device_path);
  std::fprintf(stderr, messages::unfinished_on, device.c_str(), device.c_str());
  return open_failure(messages::open_backup);
}

// A run that finds the record of an unfinished write-back: where the device `held`
// may be the one recorded, cut in its write-back, and "misc_backup" is the very copy
// recorded, the write-back is done again from "misc_backup", which stays as it is.
// Anything else is refused untouched.
step_result finish_write_back(const char *device, held_device &held, int directory,
                              const std::optional<pending_write_back> &record,
                              const version_field &field) {
  const unique_fd backup(openat(directory, backup_file_name,
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!record || !backup.valid() || !is_recorded_backup(*record, backup.get()) ||
      !is_recorded_device(*record, held, backup.get())) {
    return refuse_to_finish(record);
  }
  if (!backup_is_still_in_place(directory, backup.get())) {
    return io_failure(messages::close_backup);
  }
  bool touched = false;
  if (const step_result failed = write_back_in_place(device, held, directory, backup.get(),
                                                     record->length, field, touched)) {
    return failed;
  }
  return remove_pending_record(directory);
}

// An ordinary run, with the device and the directory held: the backup put in place,
// then the write-back.
step_result back_up_and_write(const char *device, held_device &held, int directory,
                              const version_field &field) {
  // Where a person watches, the line lasts until the backup is on disk, and is gone
  // before anything else is said.
  std::optional<progress_meter> meter;
  if (progress_meter::watched(STDERR_FILENO)) {
    meter.emplace(STDERR_FILENO, known_size(held.fd.get(), held.status));
  }
  progress_meter *const watching = meter ? &*meter : nullptr;
  std::optional<backup_file> backup;
  std::uint64_t length = 0;
  std::optional<content_digest> digest;
  if (may_need_record(held.kind)) {
    digest.emplace();
  }
  content_digest *const digesting = digest ? &*digest : nullptr;
  if (const step_result failed = back_up(held, directory, backup, length, digesting, watching)) {
    return failed;
  }
  if (watching != nullptr) {
    watching->syncing();
  }
  if (const step_result failed = backup->put_in_place()) {
    meter.reset();
    if (!backup->kept_as().empty()) {
      std::fprintf(stderr, messages::backup_kept, backup->kept_as().c_str());
    }
    return failed;
  }
  meter.reset();
  std::optional<pending_write_back> record;
  if (const step_result failed =
          plan_record(device, held, backup->fd(), length, field, digesting, record)) {
    return failed;
  }
  if (const step_result failed =
          write_back_recorded(device, held, directory, backup->fd(), length, record, field)) {
    return failed;
  }
  if (!backup->close()) {
    return io_failure(messages::close_backup);
  }
  return {};
}

} // namespace

step_result write_back(const char *device, held_device &held, int backup, std::uint64_t length,
                       const version_field &field) {
  unique_fd out;
  if (const step_result failed = open_for_write_back(device, held, length, out)) {
    return failed;
  }
  return write_opened(device, out, held, backup, length, field);
}

step_result back_up_and_stamp(const char *device, const version_field &field) {
  held_device held;
  if (!open_device_for_reading(device, held)) {
    return open_failure(messages::open_input);
  }
  if (const step_result failed = lock_device(held.fd.get())) {
    return failed;
  }
  // Held until the end: while the backed-up file stays open, no other file can take its
  // inode number, so the write-back's identity check cannot be fooled by a new file.
  const unique_fd pinned = pin(held.fd.get(), device, held.status);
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
  const record_lookup found = find_pending_record(directory.get());
  if (found.unknown) {
    std::fputs(messages::record_unknown, stderr);
    return open_failure(messages::open_backup);
  }
  if (found.present) {
    return finish_write_back(device, held, directory.get(), found.record, field);
  }
  if (const step_result failed = back_up_and_write(device, held, directory.get(), field)) {
    return failed;
  }
  if (!held.fd.close()) {
    return io_failure(messages::close_input);
  }
  return {};
}
