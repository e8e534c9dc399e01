// SPDX-License-Identifier: Apache-2.0
// Whether the device and the copy at hand are the ones that the record of a cut
// write-back names: only then does a run finish that write-back from the copy.
#ifndef TOOL_RECORD_RECORD_CHECK_H
#define TOOL_RECORD_RECORD_CHECK_H

#include "tool/basics/checked_copy.h"
#include "tool/basics/version_field.h"
#include "tool/basics/wanted_content.h"
#include "tool/device/device.h"
#include "tool/record/pending_record.h"

#include <optional>

enum class record_match {
  fits,
  does_not_fit,
  device_unreadable, // a read of the device failed: nothing is known
  copy_unreadable,   // a read of the copy failed, or it no longer holds what was checked
  record_unreadable, // a read of the record's file failed
};

// Whether "misc_backup", open on `backup`, is the very copy recorded: the same file, as
// long, with the same digest; `checked` hears its bytes as they are read for the digest,
// and so does `sealing`, where it is given.
record_match match_recorded_copy(const pending_write_back &record, int backup,
                                 checked_copy &checked, sealed_digest *sealing = nullptr);

// Whether the device `held` is still the one recorded: the same kind, identity and
// length, holding the backup `copy` (as it was checked) everywhere outside what the
// write-back may have changed, and there only what that write-back, cut anywhere, may
// have left. A stamp's record lets the field hold any version. A restore's record lists
// the units it changes: each must hold its former bytes, the backup's, or the one torn
// state a cut of that unit's write leaves (old and new sectors on a block device, pages
// erased or programmed in part on flash); everywhere else the device holds the backup,
// its field the backup's own, `stamp`, the version that a finishing stamp writes, or one
// that the record says an earlier finishing stamp began to write.
record_match match_recorded_device(const pending_write_back &record, const held_device &held,
                                   const wanted_content &copy,
                                   const std::optional<version_field> &stamp);

#endif
