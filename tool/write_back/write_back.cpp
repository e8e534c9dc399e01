// SPDX-License-Identifier: Apache-2.0
#include "tool/write_back/write_back.h"

#include "tool/files/backup.h"
#include "tool/media/block_device.h"
#include "tool/files/content_digest.h"
#include "tool/files/directory_lock.h"
#include "tool/media/raw_flash.h"
#include "tool/files/leftovers.h"
#include "tool/basics/messages.h"
#include "tool/record/record_check.h"
#include "tool/media/ubi_volume.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace {

// Each kind of device has its own way of writing.
step_result write_range(const char *device, int out, const held_device &held,
                        const wanted_content &wanted, byte_range range) {
  switch (held.kind) {
  case device_kind::raw_flash:
    return write_range_to_flash(out, wanted, range);
  case device_kind::ubi_volume:
    return write_range_to_ubi_volume(out, held.status, wanted, range);
  case device_kind::image_file:
  case device_kind::block_device:
  case device_kind::other:
    break;
  }
  return write_range_to_blocks(device, out, held.status, wanted, range);
}

// Finds the bytes that a write onto `range` of the device may leave neither old nor new
// if it is cut short. Block devices and image files write whole sectors, so a range
// within the field, which lies in one sector, is left old or new in any mix of them; a
// dynamic UBI volume's eraseblock changes atomically. False where what decides it cannot
// be read.
bool range_at_risk(const held_device &held, std::uint64_t length, byte_range range,
                   std::optional<byte_range> &at_risk) {
  switch (held.kind) {
  case device_kind::raw_flash:
    return flash_range_at_risk(held.fd.get(), length, range, at_risk);
  case device_kind::ubi_volume:
    return ubi_range_at_risk(held.status, length, range, at_risk);
  case device_kind::image_file:
  case device_kind::block_device:
  case device_kind::other:
    break;
  }
  at_risk.reset();
  const byte_range field = field_range(length);
  if (range.start < field.start || range.end > field.end) {
    at_risk = whole_units(range, device_block_size, length);
  }
  return true;
}

// The units that a write of `wanted` changes on the device `held`: where the device
// tells their size, the 4 KiB blocks, erase blocks or eraseblocks that hold `differing`.
std::optional<std::uint64_t> unit_size(const held_device &held) {
  switch (held.kind) {
  case device_kind::raw_flash:
    return flash_erase_size(held.fd.get());
  case device_kind::ubi_volume:
    return ubi_eraseblock_size(held.status);
  case device_kind::image_file:
  case device_kind::block_device:
  case device_kind::other:
    break;
  }
  return device_block_size;
}

// What a restore's record lists of the units it changes: each with the digests of its
// former bytes, read from the device now; none where they cannot be read.
std::optional<std::vector<recorded_change>> changes_of(const held_device &held,
                                                       std::uint64_t length,
                                                       const std::vector<byte_range> &differing) {
  const std::optional<std::uint64_t> unit = unit_size(held);
  if (!unit) {
    return std::nullopt;
  }
  const bool sectors =
      held.kind == device_kind::image_file || held.kind == device_kind::block_device;
  std::vector<recorded_change> changes;
  for (const byte_range run : differing) {
    const byte_range units = whole_units(run, *unit, length);
    for (std::uint64_t at = units.start; at < units.end; at += *unit) {
      const byte_range one{at, std::min(units.end, at + *unit)};
      if (!changes.empty() && changes.back().unit.end > one.start) {
        continue; // the unit of the run before
      }
      const std::vector<char> former = read_bytes(held.fd.get(), one);
      if (former.empty()) {
        return std::nullopt;
      }
      recorded_change change{one, {}};
      const std::size_t piece =
          sectors ? static_cast<std::size_t>(recorded_sector_size) : former.size();
      for (std::size_t from = 0; from < former.size(); from += piece) {
        change.former.push_back(
            digest_of({former.data() + from, std::min(piece, former.size() - from)}));
      }
      changes.push_back(std::move(change));
    }
  }
  return changes;
}

// The version that the record shows: the one written, or the backup's own.
version_field recorded_version(const wanted_content &wanted) {
  if (wanted.field) {
    return *wanted.field;
  }
  version_field field{};
  const std::vector<char> bytes = read_bytes(wanted.backup, field_range(wanted.length));
  std::copy(bytes.begin(), bytes.end(), field.bytes.begin());
  return field;
}

// Opens the device for the write onto `out`, and takes its lock where the held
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

// Writes onto the device open on `out`, and closes it.
step_result write_opened(const char *device, unique_fd &out, const held_device &held,
                         const wanted_content &wanted, byte_range range) {
  if (const step_result failed = write_range(device, out.get(), held, wanted, range)) {
    return failed;
  }
  if (!out.close()) {
    return io_failure(messages::close_output);
  }
  return {};
}

// Opens the device for writing, then looks once more that "misc_backup" in `directory`
// is still the copy on `wanted.backup`: where locks stay on a network client, a run
// through another mount may have put its own copy there meanwhile, and the device's
// former content would then be in no file. `touched` tells whether the device was
// written to.
step_result write_back_in_place(const char *device, held_device &held, int directory,
                                const wanted_content &wanted, byte_range range, bool &touched) {
  touched = false;
  if (!clear_of_claims(held, whole_units(range, device_block_size, wanted.length))) {
    return open_failure(messages::open_input);
  }
  unique_fd out;
  if (const step_result failed = open_for_write_back(device, held, wanted.length, out)) {
    return failed;
  }
  if (!backup_is_still_in_place(directory, wanted.backup)) {
    return io_failure(messages::close_backup);
  }
  touched = true;
  return write_opened(device, out, held, wanted, range);
}

} // namespace

step_result hold_working_directory(int directory, unique_fd &lock) {
  if (const step_result failed = lock_working_directory(directory)) {
    return failed;
  }
  return lock_backup_directory(directory, lock);
}

void sweep_leftovers(int directory, const held_device &held) {
  const std::optional<backup_file> own = backup_file::create(directory);
  if (own) {
    remove_leftover_temporaries(directory, held.fd.get(), held.status, own->fd());
  }
}

step_result plan_record(const char *device, const held_device &held, const wanted_content &wanted,
                        byte_range range, const std::optional<std::string> &digest,
                        const std::vector<byte_range> *differing,
                        std::optional<pending_write_back> &record) {
  std::optional<byte_range> at_risk;
  // A write whose risk is not known is not made: it would go without its record.
  if (!range_at_risk(held, wanted.length, range, at_risk)) {
    return open_failure(messages::open_output);
  }
  if (!at_risk) {
    return {};
  }
  struct stat backup_status {};
  const std::optional<std::string> backup_digest =
      digest ? digest : digest_of_file(wanted.backup, wanted.length);
  if (fstat(wanted.backup, &backup_status) != 0 || !backup_digest) {
    return io_failure(messages::close_backup);
  }
  record = describe_write_back(device, held.status, held.kind, wanted.length, *at_risk,
                               recorded_version(wanted), backup_status, *backup_digest);
  if (differing != nullptr) {
    std::optional<std::vector<recorded_change>> changes =
        changes_of(held, wanted.length, *differing);
    if (!changes) {
      record.reset();
      return io_failure(messages::read_input);
    }
    record->changes = std::move(*changes);
  }
  return {};
}

step_result write_back(const char *device, held_device &held, const wanted_content &wanted,
                       byte_range range) {
  unique_fd out;
  if (const step_result failed = open_for_write_back(device, held, wanted.length, out)) {
    return failed;
  }
  return write_opened(device, out, held, wanted, range);
}

step_result write_back_recorded(const char *device, held_device &held, int directory,
                                const wanted_content &wanted, byte_range range,
                                const std::optional<pending_write_back> &record) {
  // A directory removed, or another file put at the backup's name, meanwhile: the copy
  // is nowhere a person would find it, so the device is not touched.
  if (!backup_is_still_in_place(directory, wanted.backup)) {
    return io_failure(messages::close_backup);
  }
  if (record) {
    if (const step_result failed = put_pending_record(directory, *record)) {
      return failed;
    }
  }
  bool touched = false;
  const step_result written = write_back_in_place(device, held, directory, wanted, range, touched);
  // A device that was not written to, or that refused to be (a failure to open it, as a
  // busy UBI volume's refused update is, or a bad block found before any erase), holds
  // what it held: the record would only say otherwise. Any other failure may have left
  // the device damaged.
  if (record && (!written || !touched || is_open_failure(*written))) {
    if (const step_result failed = remove_pending_record(directory)) {
      return written ? written : failed;
    }
  }
  return written;
}

recorded_copy_check open_recorded_copy(const held_device &held, int directory,
                                       const std::optional<pending_write_back> &record,
                                       const std::optional<version_field> &stamp) {
  unique_fd backup(openat(directory, backup_file_name,
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!record || !backup.valid()) {
    return {};
  }
  if (std::optional<distrust> untrusted = why_untrusted(directory, backup.get())) {
    return {std::nullopt, untrusted, std::nullopt};
  }
  recorded_copy copy{std::move(backup), checked_copy(record->length)};
  record_match found = match_recorded_copy(*record, copy.fd.get(), copy.checked);
  if (found == record_match::fits) {
    found = match_recorded_device(
        *record, held, {copy.fd.get(), record->length, std::nullopt, &copy.checked}, stamp);
  }
  switch (found) {
  case record_match::fits:
    return {std::move(copy), std::nullopt, std::nullopt};
  case record_match::device_unreadable:
    return {std::nullopt, std::nullopt, io_failure(messages::read_input)};
  case record_match::copy_unreadable:
    return {std::nullopt, std::nullopt, io_failure(messages::read_backup)};
  case record_match::does_not_fit:
    break;
  }
  return {};
}

failure refuse_to_finish(const std::optional<pending_write_back> &record) {
  if (!record) {
    return open_failure(messages::unfinished);
  }
  const std::string device = printable_text(record->device_path);
  const bool restore = record->earlier_form || !record->changes.empty();
  std::fprintf(stderr, restore ? messages::unfinished_restore_on : messages::unfinished_on,
               device.c_str(), device.c_str());
  return open_failure(messages::open_backup);
}

step_result finish_recorded(const char *device, held_device &held, int directory,
                            const wanted_content &wanted, byte_range range) {
  if (!backup_is_still_in_place(directory, wanted.backup)) {
    return io_failure(messages::close_backup);
  }
  bool touched = false;
  if (const step_result failed =
          write_back_in_place(device, held, directory, wanted, range, touched)) {
    return failed;
  }
  return remove_pending_record(directory);
}
