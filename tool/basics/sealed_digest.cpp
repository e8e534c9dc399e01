// SPDX-License-Identifier: Apache-2.0
#include "tool/basics/sealed_digest.h"

#include <sodium.h>

#include <algorithm>

namespace {

constexpr std::string_view hex_digits = "0123456789abcdef";

std::string hex_of(std::span<const unsigned char> bytes) {
  std::string text;
  for (const unsigned char byte : bytes) {
    text += hex_digits[byte >> 4];
    text += hex_digits[byte & 0xf];
  }
  return text;
}

// A key of its own for each use of the seal's key, so that no value of one use is a value
// of another.
template <std::size_t size>
std::array<unsigned char, size> derived_key(const seal_key &key, std::string_view use) {
  std::array<unsigned char, size> derived{};
  crypto_generichash_blake2b(derived.data(), derived.size(),
                             reinterpret_cast<const unsigned char *>(use.data()), use.size(),
                             key.data(), key.size());
  return derived;
}

// A tag and a number, little-endian whatever the board, so that stations that share a
// key agree on every seal.
std::array<unsigned char, 9> entry_of(unsigned char tag, std::uint64_t value) {
  std::array<unsigned char, 9> entry{tag};
  for (std::size_t at = 1; at < entry.size(); ++at) {
    entry[at] = static_cast<unsigned char>(value >> (8 * (at - 1)));
  }
  return entry;
}

void add_entry(crypto_generichash_blake2b_state &state, unsigned char tag, std::uint64_t value) {
  const std::array<unsigned char, 9> entry = entry_of(tag, value);
  crypto_generichash_blake2b_update(&state, entry.data(), entry.size());
}

bool all_zeros(std::span<const char> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char byte) { return byte == 0; });
}

} // namespace

struct sealed_digest::state {
  crypto_generichash_blake2b_state start; // as keyed, before anything was told
  crypto_generichash_blake2b_state chain;
};

sealed_digest::sealed_digest(const seal_key &key)
    : chunks_(derived_key<keyed_digest::key_size>(key, "verstamp chunk digest")),
      state_(std::make_unique<state>()) {
  const auto chain_key = derived_key<32>(key, "verstamp chunk chain");
  crypto_generichash_blake2b_init(&state_->start, chain_key.data(), chain_key.size(),
                                  sizeof(chain));
  state_->chain = state_->start;
}

sealed_digest::~sealed_digest() = default;

void sealed_digest::restart() {
  state_->chain = state_->start;
  partial_.clear();
  length_ = 0;
  zeros_ = 0;
}

void sealed_digest::add(std::span<const char> bytes) {
  length_ += bytes.size();
  while (!bytes.empty()) {
    if (partial_.empty() && bytes.size() >= chunk_size) {
      take_chunk(bytes.first(chunk_size));
      bytes = bytes.subspan(chunk_size);
      continue;
    }
    const std::size_t part = std::min(bytes.size(), chunk_size - partial_.size());
    partial_.insert(partial_.end(), bytes.begin(),
                    bytes.begin() + static_cast<std::ptrdiff_t>(part));
    bytes = bytes.subspan(part);
    if (partial_.size() == chunk_size) {
      take_chunk(partial_);
      partial_.clear();
    }
  }
}

void sealed_digest::add_zeros(std::uint64_t count) {
  while (count > 0 && !partial_.empty()) {
    const std::size_t part =
        static_cast<std::size_t>(std::min<std::uint64_t>(count, chunk_size - partial_.size()));
    const std::vector<char> zeros(part);
    add(zeros);
    count -= part;
  }
  length_ += count / chunk_size * chunk_size;
  zeros_ += count / chunk_size;
  if (const std::uint64_t left = count % chunk_size; left > 0) {
    const std::vector<char> zeros(static_cast<std::size_t>(left));
    add(zeros);
  }
}

void sealed_digest::take_chunk(std::span<const char> chunk) {
  if (all_zeros(chunk)) {
    ++zeros_;
    return;
  }
  end_zero_run();
  add_entry(state_->chain, 'd', chunks_.of(chunk));
}

void sealed_digest::end_zero_run() {
  if (zeros_ > 0) {
    add_entry(state_->chain, 'z', zeros_);
    zeros_ = 0;
  }
}

sealed_digest::chain sealed_digest::value() const {
  // The last chunk, whole or not, is taken on a copy: more may still be told.
  crypto_generichash_blake2b_state ending = state_->chain;
  std::uint64_t zeros = zeros_;
  if (!partial_.empty() && all_zeros(partial_)) {
    ++zeros;
  } else if (!partial_.empty()) {
    if (zeros > 0) {
      add_entry(ending, 'z', zeros);
      zeros = 0;
    }
    add_entry(ending, 'd', chunks_.of(partial_));
  }
  if (zeros > 0) {
    add_entry(ending, 'z', zeros);
  }
  add_entry(ending, 'l', length_);
  chain digest{};
  crypto_generichash_blake2b_final(&ending, digest.data(), digest.size());
  return digest;
}

std::string seal_of(const seal_key &key, std::string_view purpose, std::string_view identity,
                    std::uint64_t length, const sealed_digest::chain &digest) {
  const auto mac_key = derived_key<32>(key, "verstamp seal");
  crypto_generichash_blake2b_state state;
  crypto_generichash_blake2b_init(&state, mac_key.data(), mac_key.size(), 32);
  // Each part is told with its length, so that no two sets of parts read as one.
  const auto add_part = [&](std::span<const unsigned char> part) {
    add_entry(state, 'p', part.size());
    crypto_generichash_blake2b_update(&state, part.data(), part.size());
  };
  const auto text = [](std::string_view part) {
    return std::span(reinterpret_cast<const unsigned char *>(part.data()), part.size());
  };
  add_part(text(purpose));
  add_part(text(identity));
  add_part(entry_of('l', length));
  add_part(digest);
  std::array<unsigned char, 32> seal{};
  crypto_generichash_blake2b_final(&state, seal.data(), seal.size());
  return hex_of(seal);
}

std::string key_name(const seal_key &key) {
  return hex_of(derived_key<8>(key, "verstamp key name"));
}
