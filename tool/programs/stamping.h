// SPDX-License-Identifier: Apache-2.0
// A whole run: the backup of the device and the stamped write-back.
#ifndef TOOL_PROGRAMS_STAMPING_H
#define TOOL_PROGRAMS_STAMPING_H

#include "tool/basics/failure.h"
#include "tool/basics/version_field.h"
#include "tool/device/device.h"

#include <sys/stat.h>

#include <cstdint>

// Backs the device up into "misc_backup" and writes it back with the field stamped.
// Returns the failure that ended the run, its message not yet written.
step_result back_up_and_stamp(const char *device, const version_field &field);

#endif
