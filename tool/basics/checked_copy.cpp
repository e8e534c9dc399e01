// SPDX-License-Identifier: Apache-2.0
#include "tool/basics/checked_copy.h"

#include "tool/basics/chunk_digest.h"
#include "tool/basics/file_io.h"

#include <algorithm>

static_assert(checked_copy::chunk_size == copy_block_size,
              "checked chunks are the chunks that the comparisons read");

checked_copy::checked_copy(std::uint64_t length)
    : length_(length), digests_(static_cast<std::size_t>((length + chunk_size - 1) / chunk_size)) {}

byte_range checked_copy::chunk_at(std::uint64_t index) const {
  const std::uint64_t start = index * chunk_size;
  return {start, std::min(length_, start + chunk_size)};
}

void checked_copy::saw(std::uint64_t start, std::span<const char> bytes) {
  const std::uint64_t index = start / chunk_size;
  const byte_range chunk = chunk_at(index);
  if (start % chunk_size != 0 || index >= digests_.size() ||
      bytes.size() != chunk.end - chunk.start) {
    return; // not a whole chunk: it stays unchecked, and nothing is written from it
  }
  digests_[static_cast<std::size_t>(index)] = digest_of(bytes);
}

void checked_copy::saw_zeros(std::uint64_t start, std::uint64_t end) {
  std::optional<std::uint64_t> whole_chunk_of_zeros;
  for (std::uint64_t index = (start + chunk_size - 1) / chunk_size;
       index < digests_.size() && chunk_at(index).end <= end; ++index) {
    const byte_range chunk = chunk_at(index);
    const std::vector<char> zeros(static_cast<std::size_t>(chunk.end - chunk.start));
    if (zeros.size() != chunk_size) {
      digests_[static_cast<std::size_t>(index)] = digest_of(zeros);
      continue;
    }
    if (!whole_chunk_of_zeros) {
      whole_chunk_of_zeros = digest_of(zeros);
    }
    digests_[static_cast<std::size_t>(index)] = whole_chunk_of_zeros;
  }
}

std::vector<char> checked_copy::bytes(int fd, byte_range range) const {
  if (range.start >= range.end) {
    return {};
  }
  if (range.end > length_) {
    return {};
  }
  const std::uint64_t first = range.start / chunk_size;
  const std::uint64_t last = (range.end - 1) / chunk_size;
  std::vector<char> wanted;
  wanted.reserve(static_cast<std::size_t>(range.end - range.start));
  std::vector<char> chunk_bytes(static_cast<std::size_t>(chunk_size));
  for (std::uint64_t index = first; index <= last; ++index) {
    const byte_range chunk = chunk_at(index);
    const auto size = static_cast<std::size_t>(chunk.end - chunk.start);
    const std::optional<std::uint64_t> &checked = digests_[static_cast<std::size_t>(index)];
    if (!checked ||
        read_at(fd, chunk_bytes.data(), size, chunk.start) != static_cast<ssize_t>(size) ||
        digest_of({chunk_bytes.data(), size}) != *checked) {
      return {};
    }
    const std::uint64_t from = std::max(range.start, chunk.start) - chunk.start;
    const std::uint64_t to = std::min(range.end, chunk.end) - chunk.start;
    wanted.insert(wanted.end(), chunk_bytes.begin() + static_cast<std::ptrdiff_t>(from),
                  chunk_bytes.begin() + static_cast<std::ptrdiff_t>(to));
  }
  return wanted;
}
