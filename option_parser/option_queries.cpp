// SPDX-License-Identifier: Apache-2.0
#include "option_parser/option_parser.h"

#include <cstdlib>

// A null list reads as an empty one, so a caller that never parsed can still ask.
namespace {

// Returns the first match at or after entry, entry included, or null. The end test comes before
// the id test, so id 0 finds nothing.
const option_match *skip_to(const option_match *entry, std::int32_t id) {
  while (entry != nullptr && entry->id != 0 && entry->id != id) {
    ++entry;
  }
  return entry != nullptr && entry->id != 0 ? entry : nullptr;
}

std::int32_t count_from(const option_match *entry, std::int32_t id) {
  std::int32_t count = 0;
  // entry + 1 is in bounds because entry is a real match, with at least the end entry after it.
  for (entry = skip_to(entry, id); entry != nullptr; entry = skip_to(entry + 1, id)) {
    ++count;
  }
  return count;
}

} // namespace

std::int32_t count_option(const option_match *list, std::int32_t id) {
  return count_from(list, id);
}

// Leaves *arg alone when the option is absent.
std::int32_t first_option_arg(const option_match *list, std::int32_t id, const char **arg) {
  const option_match *first = skip_to(list, id);
  if (first == nullptr) {
    return 0;
  }
  *arg = first->arg;
  return count_from(first, id);
}

// n counts from 0. Null means either no such match or a match without an argument.
const char *nth_option_arg(const option_match *list, std::int32_t id, std::int32_t n) {
  if (n < 0) {
    return nullptr;
  }
  const option_match *entry = skip_to(list, id);
  for (; entry != nullptr && n > 0; --n) {
    entry = skip_to(entry + 1, id);
  }
  return entry != nullptr ? entry->arg : nullptr;
}

std::int32_t collect_option_args(const option_match *list, std::int32_t id, const char **out,
                                 std::int32_t capacity) {
  std::int32_t filled = 0;
  const option_match *entry = skip_to(list, id);
  for (; entry != nullptr && filled < capacity; entry = skip_to(entry + 1, id)) {
    out[filled++] = entry->arg;
  }
  if (entry != nullptr) {
    // entry is the first match that did not fit: three matches with capacity 2 give 2 + 1.
    return filled + count_from(entry, id);
  }
  // The null goes in only if a slot is left, so out may be null when capacity is 0.
  if (filled < capacity) {
    out[filled] = nullptr;
  }
  return filled;
}

void free_option_matches(option_match *list) {
  std::free(list);
}
