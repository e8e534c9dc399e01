// SPDX-License-Identifier: Apache-2.0
#include "tool/basics/version_field.h"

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

bool may_be_left_by_write_back(std::span<const char> found, std::span<const char> backup,
                               std::uint64_t offset, bool erased_first) {
  if (found.size() != backup.size()) {
    return false;
  }
  for (std::size_t at = 0; at < found.size(); ++at) {
    if (offset + at >= version_field_offset && offset + at < version_field_end) {
      continue;
    }
    const auto was = static_cast<unsigned char>(backup[at]);
    const auto is = static_cast<unsigned char>(found[at]);
    if (erased_first ? (is & was) != was : is != was) {
      return false;
    }
  }
  return true;
}

byte_range field_range(std::uint64_t length) {
  if (length <= version_field_offset) {
    return {};
  }
  return {version_field_offset, std::min(length, version_field_end)};
}
