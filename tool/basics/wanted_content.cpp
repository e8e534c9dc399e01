// SPDX-License-Identifier: Apache-2.0
#include "tool/basics/wanted_content.h"

#include "tool/basics/file_io.h"

#include <algorithm>

std::vector<char> wanted_content::bytes(byte_range range) const {
  std::vector<char> wanted =
      checked != nullptr ? checked->bytes(backup, range) : read_bytes(backup, range);
  if (field && wanted.size() == range.end - range.start) {
    stamp_block(wanted, range.start, *field);
  }
  return wanted;
}

std::optional<std::vector<byte_range>> wanted_content::known_differences(byte_range range) const {
  if (differing == nullptr) {
    return std::nullopt;
  }
  std::vector<byte_range> within;
  auto run = std::lower_bound(differing->begin(), differing->end(), range.start,
                              [](const byte_range &a, std::uint64_t at) { return a.end <= at; });
  for (; run != differing->end() && run->start < range.end; ++run) {
    within.push_back({std::max(run->start, range.start), std::min(run->end, range.end)});
  }
  return within;
}
