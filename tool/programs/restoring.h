// SPDX-License-Identifier: Apache-2.0
// Putting a backup back: "misc_backup" of the current directory onto its device, with
// only what differs written.
#ifndef TOOL_PROGRAMS_RESTORING_H
#define TOOL_PROGRAMS_RESTORING_H

#include "tool/basics/failure.h"

// Puts "misc_backup" back onto `device`. Unless `whole`, a device that differs from it
// outside the version field is refused as another device's copy. Returns the failure
// that ended the run, its message not yet written; a refusal's first line is written.
// Unless `takes_unsealed`, the copy and its record must be sealed for the device by this
// station, or, where they have no seal, be trusted by their owner and mode.
step_result put_backup_back(const char *device, bool whole, bool takes_unsealed);

#endif
