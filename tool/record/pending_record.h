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
#include "tool/files/backup_seal.h"
#include "tool/files/trusted_source.h"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char *pending_record_name = ".misc_backup.pending";

// The longest line of a record that a run reads, and so the longest one that it writes:
// a record is read a line at a time, however many lines a restore lists.
inline constexpr std::size_t longest_record_line = 64 << 10;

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

// How a listing of a restore's changes ended.
enum class listing {
  whole,             // every change was heard
  stopped,           // the listener asked to stop
  device_unreadable, // a read of the device failed, for a record being written
  record_unreadable, // a read of the record's file failed
  malformed,         // the record's file no longer reads as a record
};

// Hears one change of a listing, in order; returns whether to go on.
using change_listener = std::function<bool(const recorded_change &)>;

// A restore's changes, told to a listener one at a time: a restore over a large device
// lists many, which are never held together.
using change_source = std::function<listing(const change_listener &)>;

// The source of the changes in `changes`, held in memory.
change_source listed_changes(std::vector<recorded_change> changes);

// Where the device and the backup were, and what the write-back may change.
struct pending_write_back {
  std::string device_path; // for the person: the device is found by its identity
  device_kind kind = device_kind::other;
  char type = '?';                 // 'b' block device, 'c' character device, 'f' file
  std::uint64_t device_number = 0; // a node's st_rdev, a file's st_dev
  std::uint64_t inode = 0;         // a file's, 0 for a node
  std::uint64_t length = 0;        // the device's, and the backup's
  byte_range may_change;           // the bytes the write-back may leave neither old nor new
  // A restore's: the units it changes, in order, within `may_change`, each told as it is
  // read from the device (a record being written) or from the record's file (one read);
  // a stamp's record lists none, its range having held the backup with another version.
  bool restore = false;
  change_source changes;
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
  std::optional<seal_judgement> refused_seal; // where its seal is another's, or it does
                                              // not fit its seal
};
// What stands at the record's name in `directory`, to a run at `here`. A record sealed
// there is trusted wherever it lies, and must read the same at each later reading; one
// sealed elsewhere, or that does not fit its seal, is refused; an unsealed one is judged
// by its owner and mode. A run that `takes_unsealed` (told so by the person) judges every
// record as an unsealed one where owners are shown.
record_lookup find_pending_record(int directory, const std::optional<station> &here,
                                  bool takes_unsealed = false);

// Puts the record in `directory` whole: written aside as its changes are told, synced,
// renamed in and the directory synced, so that a power cut leaves it whole or absent. It
// is sealed at `here`, where the run has a station.
step_result put_pending_record(int directory, const pending_write_back &record,
                               const std::optional<station> &here);

// Removes the record once the device holds the stamp, and syncs the directory.
step_result remove_pending_record(int directory);

#endif
