// SPDX-License-Identifier: Apache-2.0
// A digest of a backup's bytes, so that a later run knows the very copy it was made of.
#ifndef TOOL_CONTENT_DIGEST_H
#define TOOL_CONTENT_DIGEST_H

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

// XXH3 with 128 bits: it tells one copy from another that a person or a script put at
// the name by mistake, at the speed of memory. A forger is not kept out: whoever can
// write misc_backup can write its record too.
class content_digest {
public:
  content_digest();
  ~content_digest();
  content_digest(const content_digest &) = delete;
  content_digest &operator=(const content_digest &) = delete;

  void add(std::span<const char> bytes);
  // "xxh3-128 " and 32 hex digits.
  std::string text() const;

private:
  struct state;
  std::unique_ptr<state> state_;
};

// The digest of the first `length` bytes of the file open on `fd`; none where it cannot
// read them all.
std::optional<std::string> digest_of_file(int fd, std::uint64_t length);

#endif
