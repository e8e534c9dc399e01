// SPDX-License-Identifier: Apache-2.0
#include "tool/basics/keyed_digest.h"

#include "tool/basics/unique_fd.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

static_assert(keyed_digest::key_size == crypto_shorthash_siphash24_KEYBYTES);
static_assert(crypto_shorthash_siphash24_BYTES == sizeof(std::uint64_t));

// Kernels before 3.17 have no getrandom: /dev/urandom gives the same bytes there.
bool fill_from_urandom(std::span<unsigned char> key) {
  const unique_fd urandom(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  std::size_t got = 0;
  while (urandom.valid() && got < key.size()) {
    const ssize_t part = read(urandom.get(), key.data() + got, key.size() - got);
    if (part <= 0 && errno != EINTR) {
      return false;
    }
    got += part > 0 ? static_cast<std::size_t>(part) : 0;
  }
  return got == key.size();
}

} // namespace

bool fill_with_random_bytes(std::span<unsigned char> key) {
  std::size_t got = 0;
  while (got < key.size()) {
    const ssize_t part = getrandom(key.data() + got, key.size() - got, 0);
    if (part < 0 && errno == ENOSYS) {
      return fill_from_urandom(key);
    }
    if (part < 0 && errno != EINTR) {
      return false;
    }
    got += part > 0 ? static_cast<std::size_t>(part) : 0;
  }
  return true;
}

std::optional<keyed_digest> keyed_digest::with_random_key() {
  std::array<unsigned char, key_size> key{};
  if (!fill_with_random_bytes(key)) {
    return std::nullopt;
  }
  return keyed_digest(key);
}

std::uint64_t keyed_digest::of(std::span<const char> bytes) const {
  // Named by its algorithm, not through crypto_shorthash: that one's object file brings
  // the whole library's start-up along into a static build.
  unsigned char tag[crypto_shorthash_siphash24_BYTES];
  crypto_shorthash_siphash24(tag, reinterpret_cast<const unsigned char *>(bytes.data()),
                             bytes.size(), key_.data());
  std::uint64_t digest = 0;
  std::memcpy(&digest, tag, sizeof digest);
  return digest;
}
