// SPDX-License-Identifier: Apache-2.0
// A digest of a few bytes as a number, for telling whether two reads of them agree.
#ifndef TOOL_BASICS_CHUNK_DIGEST_H
#define TOOL_BASICS_CHUNK_DIGEST_H

#include <cstdint>
#include <span>

// The XXH64 of `bytes`: a chunk's or a sector's, for comparing two reads of it.
std::uint64_t digest_of(std::span<const char> bytes);

#endif
