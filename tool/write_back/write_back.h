// SPDX-License-Identifier: Apache-2.0
// Writing the backup's bytes (stamped or not) back onto the device that a run holds: the
// steps that the stamp, the run that finishes a cut one and putting a backup back share.
#ifndef TOOL_WRITE_BACK_WRITE_BACK_H
#define TOOL_WRITE_BACK_WRITE_BACK_H

#include "tool/basics/byte_range.h"
#include "tool/basics/checked_copy.h"
#include "tool/basics/failure.h"
#include "tool/basics/unique_fd.h"
#include "tool/basics/wanted_content.h"
#include "tool/device/device.h"
#include "tool/files/trusted_source.h"
#include "tool/record/pending_record.h"

#include <optional>
#include <string>
#include <vector>

// Takes the working directory for this run alone: the directory's own lock first, which
// a run of an earlier release also takes, then the lock file's.
// Returns the lock file, held until the end of the run.
outcome<unique_fd> hold_working_directory(int directory);

// Removes what killed runs left in `directory`, which this run holds, beside the device
// `held`. A file of this run's own, made and removed at once, shows whether the file
// system tells owners.
void sweep_leftovers(int directory, const held_device &held);

// The record that a write of `wanted` onto `range` of the device `held` needs, if any:
// where a cut may leave bytes neither old nor new. `digest` is the backup's, where it is
// known already. A restore gives the runs of 4 KiB blocks that it found `differing`:
// the record then lists the units it changes, with their former bytes' digests.
outcome<std::optional<pending_write_back>>
plan_record(const held_device &held, const wanted_content &wanted, byte_range range,
            const std::optional<std::string> &digest, const std::vector<byte_range> *differing);

// Opens the device and writes `wanted` onto `range` of it, then closes it; `held` is the
// device that was backed up: a different file found at the path by now, an image whose
// length is no longer the backup's, or a read-only device is not written.
step_result write_back(held_device &held, const wanted_content &wanted, byte_range range);

// The write from the backup in place in `directory`. Where a `record` is due, it stays
// in the directory until what was written is read back, so that a run after a cut or a
// failure finishes the job from "misc_backup" instead of taking the damaged device for
// its content.
// What the device holds where a write goes, as the write begins.
enum class before_the_write {
  anything,   // a restore's device, or one that a cut left torn
  the_backup, // a stamp's device, which was just copied: where it no longer holds the
              // copy's bytes, another program wrote it, and the write would undo that
};

step_result write_back_recorded(held_device &held, int directory, const wanted_content &wanted,
                                byte_range range, const std::optional<pending_write_back> &record,
                                const std::optional<station> &here,
                                before_the_write expected = before_the_write::anything);

// "misc_backup" open as the copy that a record names, with its bytes as they were read
// for the record's digest: the only bytes a run then writes from it.
struct recorded_copy {
  unique_fd fd;
  checked_copy checked;
};

// What stands at "misc_backup" where a record is found.
struct recorded_copy_check {
  std::optional<recorded_copy> copy;          // where it is the very copy recorded, and the device
                                              // may be the one recorded, cut in its write
  std::optional<distrust> untrusted;          // where another user could have written it: then it
                                              // is not looked at further
  std::optional<failure> unreadable;          // where a read of the device or the copy failed
  std::optional<seal_judgement> refused_seal; // where its seal is another's, or it does not
                                              // fit its seal
};

// Opens "misc_backup" in `directory` and checks it and the device `held` against
// `record`; `stamp` is the version that a finishing stamp writes. A copy sealed at `here`
// is trusted wherever it lies, where its bytes fit the seal; one that `takes_unsealed` (as
// the person said) is judged as an unsealed one where owners are shown.
recorded_copy_check open_recorded_copy(const held_device &held, int directory,
                                       const std::optional<pending_write_back> &record,
                                       const std::optional<version_field> &stamp,
                                       const std::optional<station> &here,
                                       bool takes_unsealed = false);

// Refuses to finish the write-back of `record`, which is not the device's or the copy's:
// the person is told which device "misc_backup" belongs to, where the record tells.
failure refuse_to_finish(const std::optional<pending_write_back> &record);

// The record that a stamp writing `field` puts in place of a restore's `record` before it
// finishes that restore's write-back: the field's unit among the changes, with its former
// bytes as the device `held` holds them now, and `field` among those that a cut may leave.
outcome<pending_write_back> record_finishing_stamp(const held_device &held,
                                                   const pending_write_back &record,
                                                   const version_field &field);

// Writes `wanted` over `range`, all that a cut may have left torn, then removes the record.
step_result finish_recorded(held_device &held, int directory, const wanted_content &wanted,
                            byte_range range);

#endif
