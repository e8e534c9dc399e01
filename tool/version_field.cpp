// SPDX-License-Identifier: Apache-2.0
#include "tool/version_field.h"

#include <algorithm>

version_field make_version_field(std::string_view version) {
  version_field field{};
  std::copy_n(version.begin(), std::min(version.size(), version_field_size - 1),
              field.bytes.begin());
  return field;
}

void stamp_block(std::span<char> block, std::uint64_t offset, const version_field &field) {
  const std::uint64_t first = std::max(offset, version_field_offset);
  const std::uint64_t last = std::min(offset + block.size(), version_field_end);
  for (std::uint64_t at = first; at < last; ++at) {
    // Both indexes lie below the block's size or the field's, so they fit a size_t.
    block[static_cast<std::size_t>(at - offset)] =
        field.bytes[static_cast<std::size_t>(at - version_field_offset)];
  }
}
