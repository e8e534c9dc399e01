// SPDX-License-Identifier: Apache-2.0
// The bytes of a copy as a run checked them: a keyed digest of each chunk, taken while the
// run compared the copy with the device or with its record, so that what it later writes
// from the copy is what it checked, whatever happens to the file meanwhile, and whoever
// writes it. What it holds grows with the chunks that were read, not with the copy's
// length, which a record may give as anything.
#ifndef TOOL_BASICS_CHECKED_COPY_H
#define TOOL_BASICS_CHECKED_COPY_H

#include "tool/basics/byte_range.h"
#include "tool/basics/keyed_digest.h"

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

class checked_copy {
public:
  // Chunks are this long, and start at multiples of it.
  static constexpr std::uint64_t chunk_size = 1 << 17;

  explicit checked_copy(std::uint64_t length);

  // The chunk that starts at `start` held `bytes` (the whole chunk, clipped to the copy's
  // length) when it was checked.
  void saw(std::uint64_t start, std::span<const char> bytes);
  // The chunks from `start` to `end` held only zeros (a hole) when they were checked.
  void saw_zeros(std::uint64_t start, std::uint64_t end);

  // Bytes `range` of the copy open on `fd`, read now; empty where they cannot be read,
  // or where any chunk they lie in is not what was checked, or was never checked.
  std::vector<char> bytes(int fd, byte_range range) const;

private:
  byte_range chunk_at(std::uint64_t index) const;
  // Whether the chunk `index`, read now as `bytes`, is what was checked.
  bool as_checked(std::uint64_t index, std::span<const char> bytes) const;
  // The chunk `index` of the copy open on `fd`, read now and as checked; none where it is
  // not. The last one is kept: a run that reads a chunk's units one by one reads and
  // digests it once.
  std::optional<std::span<const char>> checked_chunk(int fd, std::uint64_t index) const;

  std::uint64_t length_;
  std::optional<keyed_digest> digest_; // none where no key could be drawn: nothing passes
  std::vector<std::pair<std::uint64_t, std::uint64_t>> digests_; // chunk index, digest; sorted
  std::vector<std::pair<std::uint64_t, std::uint64_t>> zeros_;   // runs of chunk indexes
  mutable std::vector<char> last_bytes_;                         // the last chunk read, as checked
  mutable std::optional<std::pair<int, std::uint64_t>> last_chunk_; // its copy and index
};

#endif
