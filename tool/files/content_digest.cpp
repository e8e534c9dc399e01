// SPDX-License-Identifier: Apache-2.0
#include "tool/files/content_digest.h"

#include "tool/basics/checked_copy.h"
#include "tool/basics/file_io.h"
#include "tool/basics/sealed_digest.h"

// Built in, so that static builds for every board need only the header.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <vector>

struct content_digest::state {
  XXH64_state_t xxh64;
};

content_digest::content_digest() : state_(std::make_unique<state>()) {
  XXH64_reset(&state_->xxh64, 0);
}

content_digest::~content_digest() = default;

void content_digest::add(std::span<const char> bytes) {
  XXH64_update(&state_->xxh64, bytes.data(), bytes.size());
}

std::string content_digest::text() const {
  XXH64_canonical_t canonical{};
  XXH64_canonicalFromHash(&canonical, XXH64_digest(&state_->xxh64));
  constexpr std::array<char, 16> digits = {'0', '1', '2', '3', '4', '5', '6', '7',
                                           '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  std::string shown = "xxh64 ";
  for (const unsigned char byte : canonical.digest) {
    shown += digits[byte >> 4];
    shown += digits[byte & 0xf];
  }
  return shown;
}

std::optional<std::string> digest_of_file(int fd, std::uint64_t length, checked_copy *checked,
                                          sealed_digest *sealing) {
  content_digest digest;
  std::vector<char> buffer(copy_block_size);
  for (std::uint64_t at = 0; at < length;) {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - at));
    if (read_at(fd, buffer.data(), size, at) != static_cast<ssize_t>(size)) {
      return std::nullopt;
    }
    digest.add({buffer.data(), size});
    if (checked != nullptr) {
      checked->saw(at, {buffer.data(), size});
    }
    if (sealing != nullptr) {
      sealing->add({buffer.data(), size});
    }
    at += size;
  }
  return digest.text();
}
