// SPDX-License-Identifier: Apache-2.0
// What a write puts onto the device, and the ranges of it that a write covers.
#ifndef TOOL_BASICS_WANTED_CONTENT_H
#define TOOL_BASICS_WANTED_CONTENT_H

#include "tool/basics/byte_range.h"
#include "tool/basics/checked_copy.h"
#include "tool/basics/version_field.h"

#include <cstdint>
#include <optional>
#include <vector>

// The device as a write is to leave it: the backup's bytes, with a version in the field
// where one is given (a stamp), or just as they are (putting the backup back).
struct wanted_content {
  int backup = -1;
  std::uint64_t length = 0; // the backup's, which is the device's
  std::optional<version_field> field;
  // Where the backup is a file the run did not make itself: its bytes as they were
  // checked, which are the only ones it may give.
  const checked_copy *checked = nullptr;
  // Where the run compared the whole device with the backup right before the write: the
  // runs of 4 KiB blocks that differ, in order. The device holds the backup's bytes
  // everywhere else, and nothing is read again to tell.
  const std::vector<byte_range> *differing = nullptr;

  // Bytes `range` as the device is to hold them; empty where the backup cannot give them,
  // or no longer holds what was checked.
  std::vector<char> bytes(byte_range range) const;

  // The runs of blocks within `range` that are known to differ (clipped to it, none
  // where the device holds the backup there); nothing known where the run did not
  // compare the device.
  std::optional<std::vector<byte_range>> known_differences(byte_range range) const;
};

// What a cut of a write onto a range of a device may leave neither old nor new.
struct write_risk {
  bool known = false;                // false where what decides it cannot be read: then
                                     // nothing is known to be safe
  std::optional<byte_range> at_risk; // none where a cut leaves every byte old or new
};

#endif
