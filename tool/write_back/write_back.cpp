// SPDX-License-Identifier: Apache-2.0
#include "tool/write_back/write_back.h"

#include "tool/basics/chunk_digest.h"
#include "tool/basics/file_io.h"
#include "tool/basics/messages.h"
#include "tool/basics/shown_text.h"
#include "tool/files/backup.h"
#include "tool/files/content_digest.h"
#include "tool/files/directory_lock.h"
#include "tool/files/leftovers.h"
#include "tool/media/medium.h"
#include "tool/record/record_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace {

// The change of `unit`, whose former bytes are `former`, with their digests: of each
// sector where a cut tears sectors, of the whole unit elsewhere.
recorded_change change_from(std::span<const char> former, byte_range unit, bool sectors) {
  recorded_change change{unit, {}};
  const std::size_t piece =
      sectors ? static_cast<std::size_t>(recorded_sector_size) : former.size();
  for (std::size_t from = 0; from < former.size(); from += piece) {
    change.former.push_back(digest_of(former.subspan(from, std::min(piece, former.size() - from))));
  }
  return change;
}

// The change of `unit` as the device open on `device` holds it now; none where it cannot
// be read.
std::optional<recorded_change> change_of(int device, byte_range unit, bool sectors) {
  const std::vector<char> former = read_bytes(device, unit);
  if (former.empty()) {
    return std::nullopt;
  }
  return change_from(former, unit, sectors);
}

// What a restore's record lists of the units it changes: each unit of `unit` bytes that
// the runs of 4 KiB blocks `differing` touch, read from the device `held` as the record
// is written, a chunk of units at a time.
change_source changes_of(const held_device &held, std::uint64_t unit, std::uint64_t length,
                         std::vector<byte_range> differing) {
  return [device = held.fd.get(), sectors = cut_by_sector(held.kind), unit, length,
          differing = std::move(differing)](const change_listener &hear) {
    const std::uint64_t units_per_read = std::max<std::uint64_t>(1, copy_block_size / unit);
    std::uint64_t after = 0;
    for (const byte_range run : differing) {
      const byte_range units = whole_units(run, unit, length);
      for (std::uint64_t at = std::max(units.start, after); at < units.end;) {
        const byte_range part{at, std::min(units.end, at + units_per_read * unit)};
        const std::vector<char> former = read_bytes(device, part);
        if (former.empty()) {
          return listing::device_unreadable;
        }
        for (std::uint64_t start = part.start; start < part.end; start += unit) {
          const byte_range one{start, std::min(part.end, start + unit)};
          const std::span<const char> bytes(former.data() +
                                                static_cast<std::size_t>(start - part.start),
                                            static_cast<std::size_t>(one.end - one.start));
          if (!hear(change_from(bytes, one, sectors))) {
            return listing::stopped;
          }
        }
        at = after = part.end;
      }
    }
    return listing::whole;
  };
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

// Opens the device for the write, and takes its lock where the held descriptor no longer
// does.
outcome<unique_fd> open_for_write_back(held_device &held, std::uint64_t length) {
  // UBI refuses its requests while another descriptor is open on the volume, and then
  // keeps other runs out by itself; the lock passes to the written descriptor.
  if (held.kind == device_kind::ubi_volume && !held.fd.close()) {
    return io_failure(messages::close_input);
  }
  unique_fd out = open_device_for_writing(held, length);
  if (!out.valid()) {
    return open_failure(messages::open_output, failure_reason::device_refuses_writes);
  }
  if (!held.fd.valid()) {
    if (const step_result failed = lock_node(out.get())) {
      return *failed;
    }
  }
  return out;
}

// A write onto the device: how it failed, if it did, and whether the device was written to.
struct write_attempt {
  step_result failed;
  bool touched;
};

// Writes onto the device open on `out`, and closes it.
step_result write_opened(unique_fd &out, const held_device &held, const wanted_content &wanted,
                         byte_range range) {
  if (const step_result failed = write_range(held, out.get(), wanted, range)) {
    return failed;
  }
  if (!out.close()) {
    return io_failure(messages::close_output);
  }
  return {};
}

// Whether the device open on `out` still holds the backup's bytes in the units that a
// write onto `range` writes, read right before the write: where another program wrote
// there since the copy, the write would put the copy's bytes back over its own.
step_result still_holds_the_backup(const held_device &held, int out, const wanted_content &wanted,
                                   byte_range range) {
  const byte_range units =
      whole_units(range, unit_size(held).value_or(device_block_size), wanted.length);
  // A block device's clean pages may predate a write made under it (into a loop device's
  // backing file, say): they are dropped, and the read goes to what lies below. It is
  // advice: where it is not taken, the read comes from the cache.
  if (held.kind == device_kind::block_device) {
    [[maybe_unused]] const int dropped = posix_fadvise(
        out, file_offset(units.start), file_offset(units.end - units.start), POSIX_FADV_DONTNEED);
  }
  const std::vector<char> found = read_bytes(out, units);
  if (found.empty() && units.start < units.end) {
    return io_failure(messages::read_input);
  }
  const std::vector<char> copied = read_bytes(wanted.backup, units);
  if (copied.size() != found.size()) {
    return io_failure(messages::read_backup);
  }
  if (found != copied) {
    std::fprintf(stderr, messages::written_since_copied, printable_text(held.path).c_str());
    return open_failure(messages::open_output);
  }
  return {};
}

// Opens the device for writing, then looks once more that "misc_backup" in `directory`
// is still the copy on `wanted.backup`: where locks stay on a network client, a run
// through another mount may have put its own copy there meanwhile, and the device's
// former content would then be in no file.
write_attempt write_back_in_place(held_device &held, int directory, const wanted_content &wanted,
                                  byte_range range,
                                  before_the_write expected = before_the_write::anything) {
  if (!clear_of_claims(held, whole_units(range, device_block_size, wanted.length))) {
    return {open_failure(messages::open_input, failure_reason::device_in_use), false};
  }
  outcome<unique_fd> out = open_for_write_back(held, wanted.length);
  if (out.failed()) {
    return {out.failed(), false};
  }
  if (!backup_is_still_in_place(directory, wanted.backup)) {
    return {io_failure(messages::close_backup), false};
  }
  if (expected == before_the_write::the_backup) {
    if (const step_result changed = still_holds_the_backup(held, out->get(), wanted, range)) {
      return {changed, false};
    }
  }
  return {write_opened(*out, held, wanted, range), true};
}

} // namespace

outcome<unique_fd> hold_working_directory(int directory) {
  if (const step_result failed = lock_working_directory(directory)) {
    return *failed;
  }
  return lock_backup_directory(directory);
}

void sweep_leftovers(int directory, const held_device &held) {
  const std::optional<backup_file> own = backup_file::create(directory);
  if (own) {
    remove_leftover_temporaries(directory, held.fd.get(), held.status, own->fd());
  }
}

outcome<std::optional<pending_write_back>>
plan_record(const held_device &held, const wanted_content &wanted, byte_range range,
            const std::optional<std::string> &digest, const std::vector<byte_range> *differing) {
  const write_risk risk = range_at_risk(held, wanted.length, range);
  // A write whose risk is not known is not made: it would go without its record.
  if (!risk.known) {
    return open_failure(messages::open_output, failure_reason::device_refuses_writes);
  }
  if (!risk.at_risk) {
    return std::optional<pending_write_back>();
  }
  struct stat backup_status {};
  const std::optional<std::string> backup_digest =
      digest ? digest : digest_of_file(wanted.backup, wanted.length);
  if (fstat(wanted.backup, &backup_status) != 0 || !backup_digest) {
    return io_failure(messages::close_backup);
  }
  pending_write_back record =
      describe_write_back(held.path, held.status, held.kind, wanted.length, *risk.at_risk,
                          recorded_version(wanted), backup_status, *backup_digest);
  if (differing != nullptr) {
    const std::optional<std::uint64_t> unit = unit_size(held);
    if (!unit) {
      return io_failure(messages::read_input);
    }
    record.restore = true;
    record.changes = changes_of(held, *unit, wanted.length, *differing);
  }
  return std::optional<pending_write_back>(std::move(record));
}

outcome<pending_write_back> record_finishing_stamp(const held_device &held,
                                                   const pending_write_back &record,
                                                   const version_field &field) {
  pending_write_back finishing = record;
  if (std::ranges::find(finishing.finishing_fields, field) == finishing.finishing_fields.end()) {
    finishing.finishing_fields.push_back(field);
  }
  const byte_range field_bytes = field_range(record.length);
  std::optional<std::uint64_t> first_listed;
  const listing listed = record.changes([&](const recorded_change &change) {
    first_listed = change.unit.start;
    return false;
  });
  if (listed == listing::record_unreadable || listed == listing::malformed) {
    return io_failure(messages::read_backup);
  }
  if (field_bytes.start >= field_bytes.end ||
      (first_listed && *first_listed <= field_bytes.start)) {
    return finishing;
  }
  // The field's unit comes first: the one before every other.
  const std::optional<std::uint64_t> unit = unit_size(held);
  const std::optional<recorded_change> field_unit =
      unit ? change_of(held.fd.get(), whole_units(field_bytes, *unit, record.length),
                       cut_by_sector(held.kind))
           : std::nullopt;
  if (!field_unit) {
    return io_failure(messages::read_input);
  }
  finishing.may_change = hull(finishing.may_change, field_unit->unit);
  finishing.changes = [field_unit = *field_unit,
                       listed_before = record.changes](const change_listener &hear) {
    return hear(field_unit) ? listed_before(hear) : listing::stopped;
  };
  return finishing;
}

step_result write_back(held_device &held, const wanted_content &wanted, byte_range range) {
  outcome<unique_fd> out = open_for_write_back(held, wanted.length);
  if (out.failed()) {
    return out.failed();
  }
  return write_opened(*out, held, wanted, range);
}

step_result write_back_recorded(held_device &held, int directory, const wanted_content &wanted,
                                byte_range range, const std::optional<pending_write_back> &record,
                                const std::optional<station> &here, before_the_write expected) {
  // A directory removed, or another file put at the backup's name, meanwhile: the copy
  // is nowhere a person would find it, so the device is not touched.
  if (!backup_is_still_in_place(directory, wanted.backup)) {
    return io_failure(messages::close_backup);
  }
  if (record) {
    if (const step_result failed = put_pending_record(directory, *record, here)) {
      return failed;
    }
  }
  const write_attempt attempt = write_back_in_place(held, directory, wanted, range, expected);
  const step_result &written = attempt.failed;
  // A device that was not written to, or that refused to be (a failure to open it, as a
  // busy UBI volume's refused update is, or a bad block found before any erase), holds
  // what it held: the record would only say otherwise. Any other failure may have left
  // the device damaged.
  if (record && (!written || !attempt.touched || is_open_failure(*written))) {
    if (const step_result failed = remove_pending_record(directory)) {
      return written ? written : failed;
    }
  }
  return written;
}

recorded_copy_check open_recorded_copy(const held_device &held, int directory,
                                       const std::optional<pending_write_back> &record,
                                       const std::optional<version_field> &stamp,
                                       const std::optional<station> &here, bool takes_unsealed) {
  unique_fd backup(openat(directory, backup_file_name,
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (record && !backup.valid() && errno != ENOENT && failed_to_read(errno)) {
    return {std::nullopt, std::nullopt, io_failure(messages::read_backup), std::nullopt};
  }
  if (!record || !backup.valid()) {
    return {};
  }
  const outcome<std::vector<seal_line>> seals = find_backup_seals(directory);
  if (seals.failed()) {
    return {std::nullopt, std::nullopt, *seals.failed(), std::nullopt};
  }
  const bool believes_seals = here && !takes_unsealed;
  seal_judgement judged = judge_seals(*seals, believes_seals ? here : std::nullopt);
  const bool sealed = judged.verdict == seal_verdict::sealed;
  if (std::optional<distrust> untrusted =
          why_untrusted(directory, backup.get(), believes_seals, sealed)) {
    return {std::nullopt, untrusted, std::nullopt, std::nullopt};
  }
  if (judged.verdict == seal_verdict::other_key || judged.verdict == seal_verdict::other_device) {
    return {std::nullopt, std::nullopt, std::nullopt, judged};
  }
  std::optional<sealed_digest> sealing;
  if (sealed) {
    sealing.emplace(here->key);
  }
  recorded_copy copy{std::move(backup), checked_copy(record->length)};
  record_match found =
      match_recorded_copy(*record, copy.fd.get(), copy.checked, sealing ? &*sealing : nullptr);
  if (found == record_match::fits && sealing && !seal_fits(judged, *here, sealed_copy, *sealing)) {
    judged.verdict = seal_verdict::broken;
    return {std::nullopt, std::nullopt, std::nullopt, judged};
  }
  if (found == record_match::fits) {
    found = match_recorded_device(
        *record, held, {copy.fd.get(), record->length, std::nullopt, &copy.checked}, stamp);
  }
  switch (found) {
  case record_match::fits:
    return {std::move(copy), std::nullopt, std::nullopt, std::nullopt};
  case record_match::device_unreadable:
    return {std::nullopt, std::nullopt, io_failure(messages::read_input), std::nullopt};
  case record_match::copy_unreadable:
  case record_match::record_unreadable:
    return {std::nullopt, std::nullopt, io_failure(messages::read_backup), std::nullopt};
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
  const bool restore = record->earlier_form || record->restore;
  std::fprintf(stderr, restore ? messages::unfinished_restore_on : messages::unfinished_on,
               device.c_str(), device.c_str());
  return open_failure(messages::open_backup);
}

step_result finish_recorded(held_device &held, int directory, const wanted_content &wanted,
                            byte_range range) {
  if (!backup_is_still_in_place(directory, wanted.backup)) {
    return io_failure(messages::close_backup);
  }
  if (const step_result failed = write_back_in_place(held, directory, wanted, range).failed) {
    return failed;
  }
  return remove_pending_record(directory);
}
