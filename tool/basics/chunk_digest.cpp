// SPDX-License-Identifier: Apache-2.0
#include "tool/basics/chunk_digest.h"

// Built in, so that static builds for every board need only the header.
#define XXH_INLINE_ALL
#include <xxhash.h>

std::uint64_t digest_of(std::span<const char> bytes) {
  return XXH64(bytes.data(), bytes.size(), 0);
}
