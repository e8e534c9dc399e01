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
