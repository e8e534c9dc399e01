// SPDX-License-Identifier: Apache-2.0
#include "tool/programs/stamping.h"

#include "tool/basics/messages.h"
#include "tool/basics/shown_text.h"
#include "tool/basics/unique_fd.h"
#include "tool/device/device.h"
#include "tool/device/device_writes.h"
#include "tool/files/backup.h"
#include "tool/files/backup_seal.h"
#include "tool/files/content_digest.h"
#include "tool/files/file_copy.h"
#include "tool/files/leftovers.h"
#include "tool/files/trusted_source.h"
#include "tool/media/medium.h"
#include "tool/record/pending_record.h"
#include "tool/write_back/write_back.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

// The device's copy, written aside and not yet in place.
struct copied_device {
  backup_file backup;
  std::uint64_t length;
};

// Seals the copy open on `copy`, `length` bytes, made at `here`, before it takes the
// name: the new seal goes first, and the seal of the copy that the name still holds stays
// after it. Its digest was taken as it was copied (`taken`), or is taken here. A run that
// cannot seal takes away the seals, which no longer tell of the copy that takes the name.
// A seal that cannot be put or taken away (another user's, in a sticky directory) fails
// nothing: the copy is then refused by its seal, never taken for another, until a person
// says otherwise. Only a copy that cannot be read back fails.
step_result seal_copy(int directory, int copy, std::uint64_t length,
                      const std::optional<station> &here, std::optional<sealed_digest> &taken) {
  if (!here) {
    unlinkat(directory, seal_file_name, 0);
    return {};
  }
  if (!taken) {
    taken.emplace(here->key);
    if (!add_file_to(*taken, copy, length)) {
      return io_failure(messages::read_backup);
    }
  }
  std::vector<seal_line> lines = {seal_line_of(*here, sealed_copy, *taken)};
  const outcome<std::vector<seal_line>> before = find_backup_seals(directory);
  if (!before.failed()) {
    const std::string ours = key_name(here->key);
    const auto kept = std::ranges::find_if(
        *before, [&](const seal_line &line) { return line.key == ours && line != lines.front(); });
    if (kept != before->end()) {
      lines.push_back(*kept);
    }
  }
  put_backup_seals(directory, lines);
  return {};
}

// The backup stage: ends with the complete copy written aside and sealed, not yet in
// place.
outcome<copied_device> back_up(const held_device &held, int directory,
                               const std::optional<station> &here, content_digest *digest,
                               progress_meter *meter) {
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
  // After the copy's file is made: it shows whether the file system tells owners.
  remove_leftover_temporaries(directory, device, device_status, created->fd());
  make_reads_current(held);
  const read_watch watch(held);
  const std::vector<std::uint64_t> writes_before = writes_seen(held);
  std::optional<sealed_digest> sealing;
  if (here) {
    sealing.emplace(here->key);
  }
  const outcome<std::uint64_t> length = copy_device(device, device_status, created->fd(), meter,
                                                    digest, sealing ? &*sealing : nullptr);
  if (length.failed()) {
    return *length.failed();
  }
  if (!watch.all_good()) {
    return io_failure(messages::read_input);
  }
  // The copy is discarded: the previous misc_backup stays.
  if (writes_seen(held) != writes_before) {
    std::fprintf(stderr, messages::written_while_copied, printable_text(held.path).c_str());
    return open_failure(messages::open_output);
  }
  if (const step_result failed = seal_copy(directory, created->fd(), *length, here, sealing)) {
    return *failed;
  }
  return copied_device{std::move(*created), *length};
}

// Writes why the device could not be opened, where that is known.
void say_why_not_opened(const char *device, const opened_device &opened) {
  const std::string shown = printable_text(device);
  switch (opened.why) {
  case device_refusal::missing:
    std::fprintf(stderr, messages::device_missing, shown.c_str());
    break;
  case device_refusal::not_a_device:
    std::fprintf(stderr, messages::not_a_device, shown.c_str());
    break;
  case device_refusal::in_use:
    if (opened.mounted_at.empty()) {
      std::fprintf(stderr, messages::device_in_use, shown.c_str());
    } else {
      std::fprintf(stderr, messages::mounted_at, shown.c_str(),
                   printable_text(opened.mounted_at).c_str());
    }
    break;
  case device_refusal::none:
  case device_refusal::unopened:
    break;
  }
}

// Writes why the device was not written, where it refuses writes.
step_result say_if_read_only(const held_device &held, step_result failed) {
  if (failed && failed->reason == failure_reason::device_refuses_writes && is_read_only(held)) {
    const std::string shown = printable_text(held.path);
    if (held.kind == device_kind::image_file) {
      std::fprintf(stderr, messages::read_only_image, shown.c_str());
    } else {
      std::fprintf(stderr, messages::read_only_disk, shown.c_str(), shown.c_str());
    }
  }
  return failed;
}

// Refuses a file that another user could have written, named `name`, before anything is
// written, created or removed.
failure refuse_untrusted(const held_device &held, const distrust &why, const char *name) {
  std::fprintf(stderr, messages::trust::refused,
               untrusted_text(why, name, messages::trust::stamp_advice, held.path).c_str());
  return open_failure(messages::open_backup);
}

// Refuses a file named `name` whose seal is another's, or that does not fit its seal.
failure refuse_sealed(const held_device &held, const seal_judgement &judged, const char *name,
                      const station &here) {
  std::fprintf(
      stderr, messages::trust::refused,
      seal_refusal_text(judged, name, here, messages::trust::stamp_advice, held.path).c_str());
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
step_result finish_write_back(held_device &held, int directory,
                              const std::optional<pending_write_back> &record,
                              const version_field &field, const std::optional<station> &here) {
  const recorded_copy_check found = open_recorded_copy(held, directory, record, field, here);
  if (found.refused_seal) {
    return refuse_sealed(held, *found.refused_seal, backup_file_name, *here);
  }
  if (found.untrusted) {
    return refuse_untrusted(held, *found.untrusted, backup_file_name);
  }
  if (found.unreadable) {
    return found.unreadable;
  }
  if (!found.copy) {
    return refuse_to_finish(record);
  }
  sweep_leftovers(directory, held);
  byte_range range = record->may_change;
  // A restore's record allows its own field only: it is told of this one first, so that a
  // cut of this write is finished as well, by either program.
  if (record->restore) {
    const outcome<pending_write_back> finishing = record_finishing_stamp(held, *record, field);
    if (finishing.failed()) {
      return finishing.failed();
    }
    if (const step_result failed = put_pending_record(directory, *finishing, here)) {
      return failed;
    }
    range = finishing->may_change;
  }
  const wanted_content wanted{found.copy->fd.get(), record->length, field, &found.copy->checked};
  return finish_recorded(held, directory, wanted, hull(range, field_range(record->length)));
}

// An ordinary run, with the device and the directory held: the backup put in place,
// then the write-back.
step_result back_up_and_write(held_device &held, int directory, const version_field &field,
                              const std::optional<station> &here) {
  // Where a person watches, the line lasts until the backup is on disk, and is gone
  // before anything else is said.
  std::optional<progress_meter> meter;
  if (progress_meter::watched(STDERR_FILENO)) {
    meter.emplace(STDERR_FILENO, known_size(held.fd.get(), held.status));
  }
  progress_meter *const watching = meter ? &*meter : nullptr;
  std::optional<content_digest> digest;
  if (may_need_record(held.kind)) {
    digest.emplace();
  }
  content_digest *const digesting = digest ? &*digest : nullptr;
  outcome<copied_device> copied = back_up(held, directory, here, digesting, watching);
  if (copied.failed()) {
    return copied.failed();
  }
  backup_file &backup = copied->backup;
  const std::uint64_t length = copied->length;
  if (watching != nullptr) {
    watching->syncing();
  }
  if (const step_result failed = backup.put_in_place()) {
    meter.reset();
    if (!backup.kept_as().empty()) {
      std::fprintf(stderr, messages::backup_kept, backup.kept_as().c_str());
    }
    return failed;
  }
  meter.reset();
  const wanted_content wanted{backup.fd(), length, field};
  const byte_range range = field_range(length);
  const std::optional<std::string> copied_digest =
      digest ? std::optional<std::string>(digest->text()) : std::nullopt;
  const outcome<std::optional<pending_write_back>> record =
      plan_record(held, wanted, range, copied_digest, nullptr);
  if (record.failed()) {
    return record.failed();
  }
  if (const step_result failed =
          say_if_read_only(held, write_back_recorded(held, directory, wanted, range, *record, here,
                                                     before_the_write::the_backup))) {
    return failed;
  }
  if (!backup.close()) {
    return io_failure(messages::close_backup);
  }
  return {};
}

} // namespace

step_result back_up_and_stamp(const char *device, const version_field &field) {
  const walked_path walked = walk_device_path(device);
  if (walked.foreign) {
    std::fprintf(stderr, messages::trust::refused, foreign_link_text(*walked.foreign).c_str());
    return open_failure(messages::open_input);
  }
  opened_device opened = open_device_for_reading(device, walked);
  if (!opened.held) {
    say_why_not_opened(device, opened);
    return open_failure(messages::open_input, failure_reason::device_in_use);
  }
  held_device &held = *opened.held;
  if (const step_result failed = lock_device(held)) {
    return failed;
  }
  // The field's block lies before every partition of a whole disk: one that is in use
  // there keeps the stamp out, before anything is made.
  if (!clear_of_claims(held, {0, device_block_size})) {
    return open_failure(messages::open_input, failure_reason::device_in_use);
  }
  // Held until the end: while the backed-up file stays open, no other file can take its
  // inode number, so the write-back's identity check cannot be fooled by a new file.
  const unique_fd pinned = pin(held);
  if (!pinned.valid()) {
    return open_failure(messages::open_input, failure_reason::device_in_use);
  }
  unique_fd directory(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) {
    return open_failure(messages::open_backup, failure_reason::directory_unusable);
  }
  const outcome<unique_fd> lock = hold_working_directory(directory.get());
  if (lock.failed()) {
    return lock.failed();
  }
  // The last write-back from this directory did not finish: "misc_backup" is the only
  // good copy of that device, and backing the device up again would throw it away.
  const std::optional<station> here = this_station(held);
  const record_lookup found = find_pending_record(directory.get(), here);
  if (found.unknown) {
    std::fputs(messages::record_unknown, stderr);
    return open_failure(messages::open_backup);
  }
  if (found.refused_seal) {
    return refuse_sealed(held, *found.refused_seal, pending_record_name, *here);
  }
  if (found.untrusted) {
    return refuse_untrusted(held, *found.untrusted, pending_record_name);
  }
  if (found.unreadable) {
    return io_failure(messages::read_backup);
  }
  if (found.present) {
    return finish_write_back(held, directory.get(), found.record, field, here);
  }
  if (const step_result failed = back_up_and_write(held, directory.get(), field, here)) {
    return failed;
  }
  if (!held.fd.close()) {
    return io_failure(messages::close_input);
  }
  return {};
}
