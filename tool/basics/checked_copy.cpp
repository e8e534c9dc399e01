// SPDX-License-Identifier: Apache-2.0
#include "tool/basics/checked_copy.h"

#include "tool/basics/file_io.h"

#include <algorithm>
#include <iterator>

static_assert(checked_copy::chunk_size == copy_block_size,
              "checked chunks are the chunks that the comparisons read");

checked_copy::checked_copy(std::uint64_t length)
    : length_(length), digest_(keyed_digest::with_random_key()) {}

byte_range checked_copy::chunk_at(std::uint64_t index) const {
  const std::uint64_t start = index * chunk_size;
  return {start, std::min(length_, start + chunk_size)};
}

void checked_copy::saw(std::uint64_t start, std::span<const char> bytes) {
  const std::uint64_t index = start / chunk_size;
  if (!digest_ || start % chunk_size != 0 || start >= length_ ||
      bytes.size() != chunk_at(index).end - start) {
    return; // not a whole chunk: it stays unchecked, and nothing is written from it
  }
  const std::pair<std::uint64_t, std::uint64_t> seen{index, digest_->of(bytes)};
  // Chunks are seen in order: the new one goes at the end.
  const auto at = std::lower_bound(digests_.begin(), digests_.end(), seen,
                                   [](const auto &a, const auto &b) { return a.first < b.first; });
  if (at != digests_.end() && at->first == index) {
    *at = seen;
  } else {
    digests_.insert(at, seen);
  }
}

void checked_copy::saw_zeros(std::uint64_t start, std::uint64_t end) {
  const std::uint64_t first = (std::min(start, length_) + chunk_size - 1) / chunk_size;
  // The last chunk, clipped to the length, counts where the range reaches the copy's end.
  const std::uint64_t past =
      end >= length_ ? (length_ + chunk_size - 1) / chunk_size : end / chunk_size;
  if (first >= past) {
    return;
  }
  // Holes are seen in order: the new run extends the last one, or follows it.
  if (!zeros_.empty() && zeros_.back().second == first) {
    zeros_.back().second = past;
    return;
  }
  const auto at = std::lower_bound(zeros_.begin(), zeros_.end(), std::pair{first, past});
  zeros_.insert(at, {first, past});
}

bool checked_copy::as_checked(std::uint64_t index, std::span<const char> bytes) const {
  const auto digest = std::lower_bound(digests_.begin(), digests_.end(), index,
                                       [](const std::pair<std::uint64_t, std::uint64_t> &a,
                                          std::uint64_t i) { return a.first < i; });
  if (digest != digests_.end() && digest->first == index) {
    return digest_ && digest_->of(bytes) == digest->second;
  }
  // The last run that starts at or before the chunk.
  const auto after =
      std::upper_bound(zeros_.begin(), zeros_.end(), index,
                       [](std::uint64_t i, const std::pair<std::uint64_t, std::uint64_t> &run) {
                         return i < run.first;
                       });
  const bool in_a_hole = after != zeros_.begin() && index < std::prev(after)->second;
  return in_a_hole && std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

std::optional<std::span<const char>> checked_copy::checked_chunk(int fd,
                                                                 std::uint64_t index) const {
  const byte_range chunk = chunk_at(index);
  const auto size = static_cast<std::size_t>(chunk.end - chunk.start);
  if (last_chunk_ != std::pair{fd, index}) {
    last_chunk_.reset();
    last_bytes_.resize(static_cast<std::size_t>(chunk_size));
    const std::span<const char> read{last_bytes_.data(), size};
    if (read_at(fd, last_bytes_.data(), size, chunk.start) != static_cast<ssize_t>(size) ||
        !as_checked(index, read)) {
      return std::nullopt;
    }
    last_chunk_ = {fd, index};
  }
  return std::span<const char>{last_bytes_.data(), size};
}

std::vector<char> checked_copy::bytes(int fd, byte_range range) const {
  if (range.start >= range.end || range.end > length_) {
    return {};
  }
  const std::uint64_t first = range.start / chunk_size;
  const std::uint64_t last = (range.end - 1) / chunk_size;
  std::vector<char> wanted;
  wanted.reserve(static_cast<std::size_t>(range.end - range.start));
  for (std::uint64_t index = first; index <= last; ++index) {
    const std::optional<std::span<const char>> chunk_bytes = checked_chunk(fd, index);
    if (!chunk_bytes) {
      return {};
    }
    const byte_range chunk = chunk_at(index);
    const std::uint64_t from = std::max(range.start, chunk.start) - chunk.start;
    const std::uint64_t to = std::min(range.end, chunk.end) - chunk.start;
    wanted.insert(wanted.end(), chunk_bytes->begin() + static_cast<std::ptrdiff_t>(from),
                  chunk_bytes->begin() + static_cast<std::ptrdiff_t>(to));
  }
  return wanted;
}
