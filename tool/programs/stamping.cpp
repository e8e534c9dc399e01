// SPDX-License-Identifier: Apache-2.0
#include "tool/programs/stamping.h"

#include "tool/files/backup.h"
#include "tool/media/block_device.h"
#include "tool/files/content_digest.h"
#include "tool/device/device.h"
#include "tool/files/file_copy.h"
#include "tool/media/raw_flash.h"
#include "tool/files/leftovers.h"
#include "tool/basics/messages.h"
#include "tool/record/pending_record.h"
#include "tool/files/trusted_source.h"
#include "tool/basics/unique_fd.h"
#include "tool/write_back/write_back.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

namespace {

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

// Refuses a file that another user could have written, named `name`, before anything is
// written, created or removed.
failure refuse_untrusted(const distrust &why, const char *name) {
  std::fprintf(stderr, messages::trust::refused, untrusted_text(why, name).c_str());
  return open_failure(messages::open_backup);
}

// Whether the stamp of a device of `kind` may need a record, which carries the digest of
// the backup's bytes: taken as they are copied, it costs no second read.
bool may_need_record(device_kind kind) {
  return kind == device_kind::raw_flash || kind == device_kind::ubi_volume;
}

// A run that finds the record of an unfinished write-back: where the device `held`
// may be the one recorded, cut in its write-back, and "misc_backup" is the very copy
// recorded, the stamped backup is written again over all that the cut may have torn,
// from "misc_backup", which stays as it is. Anything else is refused untouched.
step_result finish_write_back(const char *device, held_device &held, int directory,
                              const std::optional<pending_write_back> &record,
                              const version_field &field) {
  const recorded_copy_check found = open_recorded_copy(held, directory, record, field);
  if (found.untrusted) {
    return refuse_untrusted(*found.untrusted, backup_file_name);
  }
  if (found.unreadable) {
    return found.unreadable;
  }
  if (!found.copy) {
    return refuse_to_finish(record);
  }
  sweep_leftovers(directory, held);
  const wanted_content wanted{found.copy->fd.get(), record->length, field, &found.copy->checked};
  return finish_recorded(device, held, directory, wanted,
                         hull(record->may_change, field_range(record->length)));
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
  const wanted_content wanted{backup->fd(), length, field};
  const byte_range range = field_range(length);
  std::optional<pending_write_back> record;
  const std::optional<std::string> copied_digest =
      digest ? std::optional<std::string>(digest->text()) : std::nullopt;
  if (const step_result failed =
          plan_record(device, held, wanted, range, copied_digest, nullptr, record)) {
    return failed;
  }
  if (const step_result failed =
          write_back_recorded(device, held, directory, wanted, range, record)) {
    return failed;
  }
  if (!backup->close()) {
    return io_failure(messages::close_backup);
  }
  return {};
}

} // namespace

step_result back_up_and_stamp(const char *device, const version_field &field) {
  held_device held;
  if (!open_device_for_reading(device, held)) {
    return open_failure(messages::open_input);
  }
  if (const step_result failed = lock_device(held.fd.get())) {
    return failed;
  }
  // The field's block lies before every partition of a whole disk: one that is in use
  // there keeps the stamp out, before anything is made.
  if (!clear_of_claims(held, {0, device_block_size})) {
    return open_failure(messages::open_input);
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
  if (found.untrusted) {
    return refuse_untrusted(*found.untrusted, pending_record_name);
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
