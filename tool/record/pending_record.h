// SPDX-License-Identifier: Apache-2.0
// The record of a write-back in progress, ".misc_backup.pending" beside "misc_backup".
//
// Raw flash erases a whole block before it programs it again, and a static UBI volume is
// rewritten whole: a write-back cut short there leaves the device neither as it was nor
// stamped, and "misc_backup" is then the only good copy of it. The record says so, to a
// person and to the next run, which finishes the job from "misc_backup" instead of
// backing up the damaged device over it.
#ifndef TOOL_RECORD_PENDING_RECORD_H
#define TOOL_RECORD_PENDING_RECORD_H

#include "tool/basics/byte_range.h"
#include "tool/basics/checked_copy.h"
#include "tool/basics/failure.h"
#include "tool/basics/version_field.h"
#include "tool/basics/wanted_content.h"
#include "tool/device/device.h"
#include "tool/files/trusted_source.h"

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char *pending_record_name = ".misc_backup.pending";

// The longest record that a run reads, and so the longest one that it writes: a run
// that would need a longer one is refused before it writes anything. A restore's record
// lists every unit it changes, about 4 % of what it writes: a restore over more than
// about 1.5 GiB that differs everywhere needs more.
inline constexpr std::uint64_t longest_record = 64 << 20;

// A unit of the device (a 4 KiB block, an erase block, an eraseblock of a volume) that a
// restore changes, with the XXH64 of its former bytes: of each 512-byte sector on a
// block device or an image, whose sectors a cut may leave some old and some new, of the
// whole unit elsewhere. They tell the board that was cut from another put at its node.
struct recorded_change {
  byte_range unit;
  std::vector<std::uint64_t> former;

  friend bool operator==(const recorded_change &, const recorded_change &) = default;
};

// The sectors whose former bytes a block device's or an image's change records.
inline constexpr std::uint64_t recorded_sector_size = 512;

// Where the device and the backup were, and what the write-back may change.
struct pending_write_back {
  std::string device_path; // for the person: the device is found by its identity
  device_kind kind = device_kind::other;
  char type = '?';                 // 'b' block device, 'c' character device, 'f' file
  std::uint64_t device_number = 0; // a node's st_rdev, a file's st_dev
  std::uint64_t inode = 0;         // a file's, 0 for a node
  std::uint64_t length = 0;        // the device's, and the backup's
  byte_range may_change;           // the bytes the write-back may leave neither old nor new
  // A restore's: the units it changes, in order, within `may_change`; empty for a stamp,
  // whose range held the backup with another version before.
  std::vector<recorded_change> changes;
  // The fields that stamps finishing a restore's write-back began to write, each before
  // its first write: a cut there leaves the restore's units with one of them.
  std::vector<version_field> finishing_fields;
  bool earlier_form = false;       // a restore's record of an earlier release, which said only
                                   // that its range may hold anything: it fits no device
  std::string version;             // for the person
  std::uint64_t backup_device = 0; // misc_backup's st_dev, for the person
  std::uint64_t backup_inode = 0;
  std::uint64_t backup_length = 0;
  std::string backup_digest; // of misc_backup's bytes, as content_digest shows it
};

// The record of writing `field` onto `device` (status `status`, of `kind`, `length`
// bytes), where `may_change` is at risk, from the backup whose status is `backup` and
// whose bytes have the digest `digest`.
pending_write_back describe_write_back(std::string_view device, const struct stat &status,
                                       device_kind kind, std::uint64_t length,
                                       byte_range may_change, const version_field &field,
                                       const struct stat &backup, const std::string &digest);

// What stands at the record's name in `directory`.
struct record_lookup {
  bool unknown = false;                     // whether anything is there cannot be told
  bool present = false;                     // anything at all, readable or not
  std::optional<distrust> untrusted;        // why it may not be read, where another
                                            // user could have written it
  std::optional<pending_write_back> record; // the record, where it reads as one
  bool unreadable = false; // a regular file whose open or read failed: nothing is known
                           // of it, which is no reason to take it for another's record
};
record_lookup find_pending_record(int directory);

// The bytes that the record takes in its file.
std::uint64_t record_length(const pending_write_back &record);

// Puts the record in `directory` whole: written aside, synced, renamed in and the
// directory synced, so that a power cut leaves it whole or absent.
step_result put_pending_record(int directory, const pending_write_back &record);

// Removes the record once the device holds the stamp, and syncs the directory.
step_result remove_pending_record(int directory);

#endif
