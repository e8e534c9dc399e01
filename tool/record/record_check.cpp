// SPDX-License-Identifier: Apache-2.0
#include "tool/record/record_check.h"

#include "tool/basics/chunk_digest.h"
#include "tool/basics/file_io.h"
#include "tool/device/ubi_volume_facts.h"
#include "tool/files/content_digest.h"
#include "tool/media/raw_flash.h"

#include <sys/stat.h>

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

namespace {

// What the field of the device may hold where the write-back did not change it, or
// changed it whole.
enum class field_rule {
  any,             // a stamp's record: its range held the backup with another version
  backup_or_stamp, // a restore's: the backup's own version, or a finishing stamp's
};

char type_of(const struct stat &status) {
  if (S_ISBLK(status.st_mode)) {
    return 'b';
  }
  return S_ISCHR(status.st_mode) ? 'c' : 'f';
}

// Whether the field's bytes in `found`, read at `offset`, are all those of `wanted` (the
// backup's there, or a stamp's field): on flash that is erased first, also with bits
// still set that the program had yet to clear.
bool field_holds(std::span<const char> found, std::uint64_t offset,
                 std::span<const char> wanted_field, bool erased_first) {
  for (std::size_t at = 0; at < found.size(); ++at) {
    const std::uint64_t place = offset + at;
    if (place < version_field_offset || place >= version_field_end) {
      continue;
    }
    const auto want = static_cast<unsigned char>(
        wanted_field[static_cast<std::size_t>(place - version_field_offset)]);
    const auto is = static_cast<unsigned char>(found[at]);
    if (erased_first ? (is & want) != want : is != want) {
      return false;
    }
  }
  return true;
}

// Whether `found`, read at `offset`, is the backup's `backup` there with a field that
// `rule` allows.
bool holds_backup(std::span<const char> found, std::span<const char> backup, std::uint64_t offset,
                  field_rule rule, std::span<const version_field> stamps, bool erased_first) {
  if (!may_be_left_by_write_back(found, backup, offset, erased_first)) {
    return false;
  }
  if (rule == field_rule::any || offset >= version_field_end ||
      offset + found.size() <= version_field_offset) {
    return true;
  }
  // The backup's own field, from the bytes at hand.
  std::array<char, version_field_size> own{};
  for (std::size_t at = 0; at < backup.size(); ++at) {
    const std::uint64_t place = offset + at;
    if (place >= version_field_offset && place < version_field_end) {
      own[static_cast<std::size_t>(place - version_field_offset)] = backup[at];
    }
  }
  return field_holds(found, offset, own, erased_first) ||
         std::ranges::any_of(stamps, [&](const version_field &stamp) {
           return field_holds(found, offset, stamp.bytes, erased_first);
         });
}

class device_check {
public:
  device_check(int in, const wanted_content &copy, std::vector<version_field> stamps)
      : in_(in), copy_(copy), stamps_(std::move(stamps)) {}

  // Bytes `range` of the device and of the backup, read now; `unreadable` tells which
  // could not be read.
  struct both_reads {
    std::vector<char> found;
    std::vector<char> backup;
    std::optional<record_match> unreadable;
  };
  both_reads read_both(byte_range range) const {
    both_reads read{read_bytes(in_, range), {}, std::nullopt};
    if (read.found.empty()) {
      read.unreadable = record_match::device_unreadable;
      return read;
    }
    read.backup = copy_.bytes(range);
    if (read.backup.size() != read.found.size()) {
      read.unreadable = record_match::copy_unreadable;
    }
    return read;
  }

  // Whether bytes `part` of the device hold the backup's, the field as `rule` allows.
  record_match holds_backup_in(byte_range part, field_rule rule) const {
    // Chunks end where the checked copy's do, so that each is read once.
    for (std::uint64_t at = part.start; at < part.end;) {
      const byte_range chunk{
          at, std::min(part.end, at / copy_block_size * copy_block_size + copy_block_size)};
      at = chunk.end;
      const both_reads read = read_both(chunk);
      if (read.unreadable) {
        return *read.unreadable;
      }
      if (!holds_backup(read.found, read.backup, chunk.start, rule, stamps_, false)) {
        return record_match::does_not_fit;
      }
    }
    return record_match::fits;
  }

  // A stamp's range: the backup's bytes with any field; raw flash knows erased and torn
  // pages too.
  record_match holds_cut_stamp(const pending_write_back &record) const {
    if (record.kind != device_kind::raw_flash) {
      return holds_backup_in(record.may_change, field_rule::any);
    }
    const std::vector<char> former = copy_.bytes(record.may_change);
    if (former.empty()) {
      return record_match::copy_unreadable;
    }
    return flash_block_may_be_cut_write_back(in_, former, record.may_change)
               ? record_match::fits
               : record_match::does_not_fit;
  }

  // A restore's change: each sector of a block device's or an image's unit its former
  // bytes or the backup's, as a cut between them leaves it.
  record_match holds_changed_sectors(const recorded_change &change) const {
    const both_reads read = read_both(change.unit);
    if (read.unreadable) {
      return *read.unreadable;
    }
    const std::vector<char> &found = read.found;
    const std::vector<char> &backup = read.backup;
    for (std::size_t index = 0; index < change.former.size(); ++index) {
      constexpr auto sector_size = static_cast<std::size_t>(recorded_sector_size);
      const std::size_t at = index * sector_size;
      const std::size_t size = std::min(sector_size, found.size() - at);
      const std::span<const char> sector(found.data() + at, size);
      if (digest_of(sector) != change.former[index] &&
          !holds_backup(sector, {backup.data() + at, size}, change.unit.start + at,
                        field_rule::backup_or_stamp, stamps_, false)) {
        return record_match::does_not_fit;
      }
    }
    return record_match::fits;
  }

  // A restore's change of an erase block: its former bytes, or the backup's programmed in
  // part after the erase, its field the backup's or the stamp's.
  record_match holds_changed_erase_block(const recorded_change &change) const {
    const std::vector<char> found = read_bytes(in_, change.unit);
    if (!found.empty() && digest_of(found) == change.former.front()) {
      return record_match::fits;
    }
    const std::vector<char> backup = copy_.bytes(change.unit);
    if (backup.empty()) {
      return record_match::copy_unreadable;
    }
    if (!flash_block_may_be_cut_write_back(in_, backup, change.unit)) {
      return record_match::does_not_fit;
    }
    const byte_range field{std::max(change.unit.start, version_field_offset),
                           std::min(change.unit.end, version_field_end)};
    if (field.start >= field.end) {
      return record_match::fits;
    }
    const std::vector<char> found_field = read_bytes(in_, field);
    const auto from = static_cast<std::size_t>(field.start - change.unit.start);
    const std::span<const char> backup_field(backup.data() + from, found_field.size());
    return !found_field.empty() && holds_backup(found_field, backup_field, field.start,
                                                field_rule::backup_or_stamp, stamps_, true)
               ? record_match::fits
               : record_match::does_not_fit;
  }

  // A restore's change of a volume's eraseblock, which UBI changes in one step: its
  // former bytes or the backup's.
  record_match holds_changed_eraseblock(const recorded_change &change) const {
    const both_reads read = read_both(change.unit);
    if (read.unreadable) {
      return *read.unreadable;
    }
    if (digest_of(read.found) == change.former.front()) {
      return record_match::fits;
    }
    return holds_backup(read.found, read.backup, change.unit.start, field_rule::backup_or_stamp,
                        stamps_, false)
               ? record_match::fits
               : record_match::does_not_fit;
  }

  record_match holds_change(device_kind kind, const recorded_change &change) const {
    switch (kind) {
    case device_kind::raw_flash:
      return holds_changed_erase_block(change);
    case device_kind::ubi_volume:
      return holds_changed_eraseblock(change);
    case device_kind::image_file:
    case device_kind::block_device:
    case device_kind::other:
      break;
    }
    return holds_changed_sectors(change);
  }

  // A restore's record: the backup between the units it lists, and in each unit what a
  // cut of its write may have left. The units are read from the record one at a time.
  record_match holds_cut_restore(const pending_write_back &record) const {
    std::uint64_t at = 0;
    record_match found = record_match::fits;
    const listing listed = record.changes([&](const recorded_change &change) {
      found = holds_backup_in({at, change.unit.start}, field_rule::backup_or_stamp);
      if (found == record_match::fits) {
        found = holds_change(record.kind, change);
      }
      at = change.unit.end;
      return found == record_match::fits;
    });
    switch (listed) {
    case listing::whole:
      return holds_backup_in({at, record.length}, field_rule::backup_or_stamp);
    case listing::stopped:
      return found;
    case listing::record_unreadable:
    case listing::device_unreadable:
      return record_match::record_unreadable;
    case listing::malformed:
      break;
    }
    return record_match::does_not_fit;
  }

  // A stamp's record: the backup outside its range, any field, and in it what a cut
  // stamp may have left.
  record_match holds_cut_stamp_and_around(const pending_write_back &record) const {
    for (const record_match found :
         {holds_backup_in({0, record.may_change.start}, field_rule::any),
          holds_backup_in({record.may_change.end, record.length}, field_rule::any),
          holds_cut_stamp(record)}) {
      if (found != record_match::fits) {
        return found;
      }
    }
    return record_match::fits;
  }

private:
  int in_;
  const wanted_content &copy_;
  std::vector<version_field> stamps_; // the fields a finishing stamp may have written
};

} // namespace

record_match match_recorded_copy(const pending_write_back &record, int backup,
                                 checked_copy &checked, sealed_digest *sealing) {
  // The backup lies in the directory that holds the record, so its inode and length name
  // the file; its device number may differ after the reboot that follows a power cut (a
  // network share's is handed out at mount time), and is for the person only. Only the
  // digest tells that the file still holds the very copy: one written over in place keeps
  // its inode.
  struct stat status {};
  if (fstat(backup, &status) != 0) {
    return record_match::copy_unreadable;
  }
  if (!S_ISREG(status.st_mode) || status.st_ino != record.backup_inode ||
      static_cast<std::uint64_t>(status.st_size) != record.backup_length ||
      record.backup_length != record.length) {
    return record_match::does_not_fit;
  }
  const std::optional<std::string> digest =
      digest_of_file(backup, record.backup_length, &checked, sealing);
  if (!digest) {
    return record_match::copy_unreadable;
  }
  return *digest == record.backup_digest ? record_match::fits : record_match::does_not_fit;
}

record_match match_recorded_device(const pending_write_back &record, const held_device &held,
                                   const wanted_content &copy,
                                   const std::optional<version_field> &stamp) {
  const struct stat &status = held.status;
  if (record.earlier_form || held.kind != record.kind || type_of(status) != record.type) {
    return record_match::does_not_fit;
  }
  const bool same = record.type == 'f'
                        ? status.st_dev == record.device_number && status.st_ino == record.inode
                        : status.st_rdev == record.device_number;
  if (!same) {
    return record_match::does_not_fit;
  }
  // A static volume whose update was cut reads nothing until it is written again: it is
  // known by its identity alone, and its length is the backup's. Once readable, it must
  // show the backup's bytes.
  if (record.kind == device_kind::ubi_volume && ubi_update_unfinished(status)) {
    return record_match::fits;
  }
  const int in = held.fd.get();
  const std::optional<std::uint64_t> size = known_size(in, status);
  if (!size) {
    return record_match::device_unreadable;
  }
  if (*size != record.length) {
    return record_match::does_not_fit;
  }
  std::vector<version_field> stamps = record.finishing_fields;
  if (stamp) {
    stamps.push_back(*stamp);
  }
  const device_check check(in, copy, std::move(stamps));
  return record.restore ? check.holds_cut_restore(record)
                        : check.holds_cut_stamp_and_around(record);
}
