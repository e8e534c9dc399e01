// SPDX-License-Identifier: Apache-2.0
// A digest of a backup's bytes, so that a later run knows the very copy it was made of.
#ifndef TOOL_FILES_CONTENT_DIGEST_H
#define TOOL_FILES_CONTENT_DIGEST_H

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

// XXH64: it tells one copy from another that a person or a script put at the name by
// mistake (two copies share a digest once in 2^64), at the speed of memory on every
// board's CPU, with no vector unit needed (many riscv64 and some 32-bit ARM boards have
// none). A forger is not kept out: whoever can write misc_backup can write its record.
class content_digest {
public:
  content_digest();
  ~content_digest();
  content_digest(const content_digest &) = delete;
  content_digest &operator=(const content_digest &) = delete;

  void add(std::span<const char> bytes);
  // "xxh64 " and 16 hex digits.
  std::string text() const;

private:
  struct state;
  std::unique_ptr<state> state_;
};

class checked_copy;
class sealed_digest;

// The digest of the first `length` bytes of the file open on `fd`; none where it cannot
// read them all. A `checked` copy hears each chunk as it was read, and so does the
// `sealing` digest.
std::optional<std::string> digest_of_file(int fd, std::uint64_t length,
                                          checked_copy *checked = nullptr,
                                          sealed_digest *sealing = nullptr);

#endif
