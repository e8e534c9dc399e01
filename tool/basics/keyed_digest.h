// SPDX-License-Identifier: Apache-2.0
// A digest that only this run can compute: SipHash-2-4 (libsodium's crypto_shorthash_siphash24)
// under a key drawn from the kernel for the run and never written anywhere. Whoever may write a
// file between two of the run's reads of it cannot make a change that keeps its digest,
// as anyone can for a checksum such as XXH64.
#ifndef TOOL_BASICS_KEYED_DIGEST_H
#define TOOL_BASICS_KEYED_DIGEST_H

#include <array>
#include <cstdint>
#include <optional>
#include <span>

class keyed_digest {
public:
  static constexpr std::size_t key_size = 16;

  // A digest under a fresh random key; none where the kernel gives no random bytes.
  static std::optional<keyed_digest> with_random_key();
  explicit keyed_digest(const std::array<unsigned char, key_size> &key) : key_(key) {}

  std::uint64_t of(std::span<const char> bytes) const;

private:
  std::array<unsigned char, key_size> key_;
};

// Fills `bytes` with random bytes from the kernel; false where it gives none.
bool fill_with_random_bytes(std::span<unsigned char> bytes);

#endif
