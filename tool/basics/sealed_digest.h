// SPDX-License-Identifier: Apache-2.0
// What a run seals a file with: a digest of its bytes under a key of the station's, which
// is kept outside the working directory and which only the running user may read. Only
// whoever holds the key can make a seal that fits another file's bytes, or another
// device, so a seal tells the files this user made on this station (or on the stations
// of a line that share the key) for a device from any other, whatever a file system
// shows of their owners.
#ifndef TOOL_BASICS_SEALED_DIGEST_H
#define TOOL_BASICS_SEALED_DIGEST_H

#include "tool/basics/keyed_digest.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

using seal_key = std::array<unsigned char, 32>;

// The digest of a file's bytes, as they are told in order. Each 128 KiB is digested with
// SipHash under a key drawn from the seal's key, and the digests are chained with keyed
// BLAKE2b: a chunk of zeros, a hole's or a written one, costs no digest, so a sparse
// image costs what its data costs.
class sealed_digest {
public:
  static constexpr std::size_t chunk_size = 1 << 17;
  using chain = std::array<unsigned char, 32>;

  explicit sealed_digest(const seal_key &key);
  ~sealed_digest();
  sealed_digest(const sealed_digest &) = delete;
  sealed_digest &operator=(const sealed_digest &) = delete;

  void add(std::span<const char> bytes);
  void add_zeros(std::uint64_t count);
  // Forgets all that was told, to be told again from the start.
  void restart();

  // The digest of all that was told, and how many bytes it was.
  chain value() const;
  std::uint64_t length() const { return length_; }

private:
  struct state;

  void take_chunk(std::span<const char> chunk);
  void end_zero_run();

  keyed_digest chunks_;
  std::unique_ptr<state> state_;
  std::vector<char> partial_; // the bytes of a chunk not yet whole
  std::uint64_t length_ = 0;  // of all that was told
  std::uint64_t zeros_ = 0;   // chunks of zeros told since the last chunk of data
};

// The seal of a file whose bytes gave `digest` over `length` bytes, made for `purpose`
// (what the file is) and the device `identity`: 64 hex digits.
std::string seal_of(const seal_key &key, std::string_view purpose, std::string_view identity,
                    std::uint64_t length, const sealed_digest::chain &digest);

// What names the key in a seal, so that a seal of another key is told apart from a
// seal that does not fit: 16 hex digits, from which the key cannot be found.
std::string key_name(const seal_key &key);

#endif
