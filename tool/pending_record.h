// SPDX-License-Identifier: Apache-2.0
// The record of a write-back in progress, ".misc_backup.pending" beside "misc_backup".
//
// Raw flash erases a whole block before it programs it again, and a static UBI volume is
// rewritten whole: a write-back cut short there leaves the device neither as it was nor
// stamped, and "misc_backup" is then the only good copy of it. The record says so, to a
// person and to the next run, which finishes the job from "misc_backup" instead of
// backing up the damaged device over it.
#ifndef TOOL_PENDING_RECORD_H
#define TOOL_PENDING_RECORD_H

#include "tool/byte_range.h"
#include "tool/checked_copy.h"
#include "tool/device.h"
#include "tool/failure.h"
#include "tool/trusted_source.h"
#include "tool/version_field.h"
#include "tool/wanted_content.h"

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

inline constexpr const char *pending_record_name = ".misc_backup.pending";

// Where the device and the backup were, and what the write-back may change.
struct pending_write_back {
  std::string device_path; // for the person: the device is found by its identity
  device_kind kind = device_kind::other;
  char type = '?';                 // 'b' block device, 'c' character device, 'f' file
  std::uint64_t device_number = 0; // a node's st_rdev, a file's st_dev
  std::uint64_t inode = 0;         // a file's, 0 for a node
  std::uint64_t length = 0;        // the device's, and the backup's
  byte_range may_change;           // the bytes the write-back may leave neither old nor new
  bool any_inside = false;         // whether they held more than a version of the backup
  std::string version;             // for the person
  std::uint64_t backup_device = 0; // misc_backup's st_dev, for the person
  std::uint64_t backup_inode = 0;
  std::uint64_t backup_length = 0;
  std::string backup_digest; // of misc_backup's bytes, as content_digest shows it
};

// The record of writing `field` onto `device` (status `status`, of `kind`, `length`
// bytes), where `may_change` is at risk, from the backup whose status is `backup` and
// whose bytes have the digest `digest`.
pending_write_back describe_write_back(const char *device, const struct stat &status,
                                       device_kind kind, std::uint64_t length,
                                       byte_range may_change, const version_field &field,
                                       const struct stat &backup, const std::string &digest);

// Whether the device `held` is still the one recorded: the same kind, identity and
// length, holding the bytes of the backup `copy` (as it was checked) everywhere outside
// the range that the write-back may have changed, and inside it only what that
// write-back, cut anywhere, may have left (anything, where the range held more than the
// backup with another version before).
bool is_recorded_device(const pending_write_back &record, const held_device &held,
                        const wanted_content &copy);

// Whether "misc_backup", open on `backup`, is the very copy recorded: the same file, as
// long, with the same digest; `checked` hears its bytes as they were read for the digest.
bool is_recorded_backup(const pending_write_back &record, int backup, checked_copy &checked);

// `text` (a recorded path or version) as a person may be shown it: control bytes as '?'.
std::string printable_text(std::string_view text);

// What stands at the record's name in `directory`.
struct record_lookup {
  bool unknown = false;                     // whether anything is there cannot be told
  bool present = false;                     // anything at all, readable or not
  std::optional<distrust> untrusted;        // why it may not be read, where another
                                            // user could have written it
  std::optional<pending_write_back> record; // the record, where it reads as one
};
record_lookup find_pending_record(int directory);

// Puts the record in `directory` whole: written aside, synced, renamed in and the
// directory synced, so that a power cut leaves it whole or absent.
step_result put_pending_record(int directory, const pending_write_back &record);

// Removes the record once the device holds the stamp, and syncs the directory.
step_result remove_pending_record(int directory);

#endif
