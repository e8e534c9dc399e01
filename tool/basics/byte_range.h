// SPDX-License-Identifier: Apache-2.0
// A span of a device's bytes.
#ifndef TOOL_BASICS_BYTE_RANGE_H
#define TOOL_BASICS_BYTE_RANGE_H

#include <cstdint>

// Bytes [start, end) of a device.
struct byte_range {
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  friend bool operator==(const byte_range &, const byte_range &) = default;
};

#endif
