// SPDX-License-Identifier: Apache-2.0
// A span of a device's bytes.
#ifndef TOOL_BASICS_BYTE_RANGE_H
#define TOOL_BASICS_BYTE_RANGE_H

#include <algorithm>
#include <cstdint>

// Bytes [start, end) of a device.
struct byte_range {
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  friend bool operator==(const byte_range &, const byte_range &) = default;
};

// The smallest range that holds both; an empty range adds nothing.
constexpr byte_range hull(byte_range a, byte_range b) {
  if (a.start >= a.end) {
    return b;
  }
  if (b.start >= b.end) {
    return a;
  }
  return {std::min(a.start, b.start), std::max(a.end, b.end)};
}

// `range` widened to whole units of `unit` bytes, within `length`.
constexpr byte_range whole_units(byte_range range, std::uint64_t unit, std::uint64_t length) {
  if (range.start >= range.end) {
    return {};
  }
  const std::uint64_t start = range.start / unit * unit;
  const std::uint64_t end = std::min(length, (range.end - 1) / unit * unit + unit);
  return {start, std::max(start, end)};
}

#endif
