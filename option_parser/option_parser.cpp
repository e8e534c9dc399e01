// SPDX-License-Identifier: Apache-2.0
#include "option_parser/option_parser.h"
#include "option_parser/parse_core.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace option_parser {
namespace {

// A word's kind depends on its own text alone, so the counting pass and the parsing pass classify
// it alike.
enum class word_kind { operand, end_of_options, long_option, short_cluster };

// The message of each error kind, indexed by error_kind. Long-name messages take the
// program and then the typed name as a length and a text; letter messages take the
// program and the letter.
constexpr std::array<const char *, 10> message_formats = {
    nullptr,
    nullptr,
    "%s: --%.*s: abbreviated option is ambiguous\n",
    "%s: --%.*s: unknown option\n",
    "%s: --%.*s: option may not be repeated (in any long or short form)\n",
    "%s: --%s: option requires an option argument\n",
    "%s: --%.*s: option may not take an option argument\n",
    "%s: -%c: unknown option\n",
    "%s: -%c: option may not be repeated (in any long or short form)\n",
    "%s: -%c: option requires an option argument\n",
};
// Ties the table's length to the last kind's value, so a kind inserted before it does not compile
// without a format. The order of the formats is not checked.
static_assert(message_formats.size() ==
                  static_cast<std::size_t>(error_kind::short_needs_argument) + 1,
              "one format for each error kind");

// The walk over the vector: words are read at `read` and operands gathered at `write`.
struct parse_state {
  char **argv;
  const option_spec *table;
  // `write` never passes `read`: each operand moves both by one, and option words move only
  // `read`. Operands can therefore be packed into the same vector without overwriting unread
  // words.
  std::size_t read;
  std::size_t write;
  option_match *matches;
  // Both the number of matches so far and the index of the next free slot.
  std::size_t stored;
};

// "" and "-" are operands, "-x" is a cluster, "--" ends the options, and "--x" or "--=x" is a long
// option.
word_kind classify(std::string_view word) {
  if (word.size() < 2 || word[0] != '-') {
    return word_kind::operand;
  }
  if (word[1] != '-') {
    return word_kind::short_cluster;
  }
  return word.size() == 2 ? word_kind::end_of_options : word_kind::long_option;
}

// Whether a word may serve as an option's argument: anything but an option-like word
// ("-" alone and the empty word are fine, "--" is not).
bool can_be_argument(const char *word) {
  // The null check covers an option that is the last word, where the next element is the vector's
  // end.
  return word != nullptr && classify(word) == word_kind::operand;
}

// The letter must not be NUL, because strchr would then match the terminator of the first entry's
// letters. Callers pass characters from inside a word.
const option_spec *entry_for_letter(const option_spec *table, char letter) {
  for (const option_spec *entry = table; entry->id != 0; ++entry) {
    if (std::strchr(entry->short_names, letter) != nullptr) {
      return entry;
    }
  }
  return nullptr;
}

// Has no end check: the id must be one taken from this same table, or the walk runs past it.
const option_spec *entry_for_id(const option_spec *table, std::int32_t id) {
  const option_spec *entry = table;
  while (entry->id != id) {
    ++entry;
  }
  return entry;
}

bool takes_argument(const option_spec &entry) {
  return (entry.flags & OPTION_TAKES_ARG) != 0;
}

// name_search -- the entry whose long name equals the typed name, or the only one that
// it abbreviates. A second abbreviation ends the search as ambiguous even if an exact
// name would come later: the outcome must not depend on how far the table is read.
error_kind search_long_name(const option_spec *table, std::string_view typed,
                            const option_spec **found) {
  // The id of the entry abbreviated so far. Zero can mean "none" because id 0 marks the table's
  // end.
  std::int32_t held_id = 0;
  for (const option_spec *entry = table; entry->id != 0; ++entry) {
    for (const char *const *name = entry->long_names; *name != nullptr; ++name) {
      const std::string_view candidate(*name);
      if (!candidate.starts_with(typed)) {
        continue;
      }
      // The candidate already starts with the typed text, so equal lengths mean equal names.
      if (candidate.size() == typed.size()) {
        *found = entry;
        return error_kind::none;
      }
      // Does not compare ids, so two names of the same entry that both extend the typed text are
      // ambiguous as well.
      if (held_id != 0) {
        return error_kind::ambiguous_long;
      }
      held_id = entry->id;
    }
  }
  if (held_id == 0) {
    return error_kind::unknown_long;
  }
  *found = entry_for_id(table, held_id);
  return error_kind::none;
}

bool already_matched(const parse_state &state, std::int32_t id) {
  for (std::size_t i = 0; i < state.stored; ++i) {
    if (state.matches[i].id == id) {
      return true;
    }
  }
  return false;
}

// Looks at matches already stored, so the long and short forms of one entry count together.
bool repeat_refused(const parse_state &state, const option_spec &entry) {
  return (entry.flags & OPTION_REPEATABLE) == 0 && already_matched(state, entry.id);
}

// Does not check for room; count_needed_matches has sized the array for the matches this vector
// can produce.
void store_match(parse_state &state, std::int32_t id, const char *arg) {
  state.matches[state.stored++] = option_match{id, arg};
}

// Takes the word after the option word as its argument, if it may be one.
bool take_next_word(parse_state &state, const char **arg) {
  const char *next = state.argv[state.read + 1];
  if (!can_be_argument(next)) {
    return false;
  }
  *arg = next;
  // Leaves `read` on the argument, and the caller's final increment passes it: "-d file" at 1 and
  // 2 goes from 1 to 2 here, then to 3.
  ++state.read;
  return true;
}

// The typed name in an error is a view into the argv word, so it stays usable only as long as that
// word does.
parse_error parse_long_option(parse_state &state) {
  const char *body = state.argv[state.read] + 2;
  const std::string_view typed(body, std::strcspn(body, "="));
  // In "--device=/x" the name is the first 6 characters and `attached` is "/x". "--device="
  // attaches an empty text, which is not null and so still counts as an argument.
  const char *attached = body[typed.size()] == '=' ? body + typed.size() + 1 : nullptr;
  const option_spec *entry = nullptr;
  if (const error_kind kind = search_long_name(state.table, typed, &entry);
      kind != error_kind::none) {
    return {kind, typed, '\0'};
  }
  if (repeat_refused(state, *entry)) {
    return {error_kind::repeated_long, typed, '\0'};
  }
  const char *arg = nullptr;
  if (takes_argument(*entry)) {
    arg = attached;
    // The next word is considered only without '='. Attached text is not classified, so
    // "--device=-x" is accepted where "--device -x" is not.
    if (arg == nullptr && !take_next_word(state, &arg)) {
      return {error_kind::long_needs_argument, typed, '\0'};
    }
  } else if (attached != nullptr) {
    return {error_kind::long_takes_no_argument, typed, '\0'};
  }
  store_match(state, entry->id, arg);
  ++state.read;
  return {};
}

// Letters are handled left to right and each is stored before the next is checked, so a repeat
// within one cluster, such as "-vv", is noticed too.
parse_error parse_short_cluster(parse_state &state) {
  const char *letters = state.argv[state.read] + 1;
  for (const char *letter = letters; *letter != '\0'; ++letter) {
    const option_spec *entry = entry_for_letter(state.table, *letter);
    if (entry == nullptr) {
      return {error_kind::unknown_short, {}, *letter};
    }
    if (repeat_refused(state, *entry)) {
      return {error_kind::repeated_short, {}, *letter};
    }
    if (takes_argument(*entry)) {
      // The rest of the word comes first as the argument: "-dfile" gives "file", and only a final
      // "-d" looks at the next word.
      const char *arg = letter[1] != '\0' ? letter + 1 : nullptr;
      if (arg == nullptr && !take_next_word(state, &arg)) {
        return {error_kind::short_needs_argument, {}, *letter};
      }
      store_match(state, entry->id, arg);
      break;
    }
    store_match(state, entry->id, nullptr);
  }
  // Passes the cluster, or the argument if take_next_word has moved `read` onto it.
  ++state.read;
  return {};
}

void keep_operand(parse_state &state) {
  state.argv[state.write++] = state.argv[state.read++];
}

void keep_remaining_operands(parse_state &state) {
  while (state.argv[state.read] != nullptr) {
    keep_operand(state);
  }
}

parse_error parse_words(parse_state &state) {
  while (state.argv[state.read] != nullptr) {
    parse_error error;
    switch (classify(state.argv[state.read])) {
    case word_kind::operand:
      keep_operand(state);
      break;
    case word_kind::end_of_options:
      ++state.read;
      // Runs to the null at the end of the vector, so the outer loop stops as well and later words
      // that look like options stay operands.
      keep_remaining_operands(state);
      break;
    case word_kind::long_option:
      error = parse_long_option(state);
      break;
    case word_kind::short_cluster:
      error = parse_short_cluster(state);
      break;
    }
    if (error.kind != error_kind::none) {
      return error;
    }
  }
  return {};
}

// Gives an upper bound from the word alone. Words later taken as arguments are operands by kind
// and add nothing, since their option is already counted.
std::size_t matches_for_word(const option_spec *table, std::string_view word) {
  switch (classify(word)) {
  case word_kind::long_option:
    return 1;
  case word_kind::short_cluster: {
    const option_spec *entry = entry_for_letter(table, word[1]);
    if (entry == nullptr) {
      // An unknown first letter ends the parse before this word stores a match.
      return 0;
    }
    // If the first letter takes an argument, the rest is that argument: one match. Otherwise each
    // letter might be an option, so "-vdfile" counts 6 although it may store only 2.
    return takes_argument(*entry) ? 1 : word.size() - 1;
  }
  default:
    return 0;
  }
}

} // namespace

std::size_t count_needed_matches(char *const *argv, const option_spec *table) {
  // Starts at 1 for the terminating match with id 0.
  std::size_t count = 1;
  for (char *const *word = argv + 1; *word != nullptr; ++word) {
    if (classify(*word) == word_kind::end_of_options) {
      break;
    }
    count += matches_for_word(table, *word);
  }
  return count;
}

// On success argv holds the program name and the operands, and the caller owns the match list. On
// failure argc is unchanged, but operands may already have moved within argv.
parse_outcome find_options(int *argc, char **argv, const option_spec *table) {
  // execve allows an empty vector; argv[1] would then be the first environment string.
  const bool empty_vector = argv[0] == nullptr;
  const std::size_t capacity = empty_vector ? 1 : count_needed_matches(argv, table);
  auto *matches = static_cast<option_match *>(std::malloc(capacity * sizeof(option_match)));
  if (matches == nullptr) {
    return {nullptr, capacity, {error_kind::out_of_memory, {}, '\0'}};
  }
  if (empty_vector) {
    matches[0].id = 0;
    *argc = 0;
    return {matches, capacity, {}};
  }
  // Both positions start at 1, so argv[0] stays in place and can still be used in messages.
  parse_state state{argv, table, 1, 1, matches, 0};
  if (const parse_error error = parse_words(state); error.kind != error_kind::none) {
    // The error's name points into an argv word, not into this array, so it survives the free.
    std::free(matches);
    return {nullptr, capacity, error};
  }
  matches[state.stored].id = 0;
  // `write` is at most the index of the old end, so this stays inside the vector. "prog -d x a b",
  // with d taking x, becomes "prog a b" and argc goes from 5 to 3.
  argv[state.write] = nullptr;
  *argc = static_cast<int>(state.write);
  return {matches, capacity, {}};
}

void report_parse_error(std::FILE *stream, const char *program, const parse_error &error) {
  const char *format = message_formats[static_cast<std::size_t>(error.kind)];
  switch (error.kind) {
  case error_kind::none:
  case error_kind::out_of_memory:
    break;
  case error_kind::long_needs_argument:
    // This error arises only without '=', so the name runs to the word's NUL and needs no length.
    std::fprintf(stream, format, program, error.name.data());
    break;
  case error_kind::unknown_short:
  case error_kind::repeated_short:
  case error_kind::short_needs_argument:
    std::fprintf(stream, format, program, error.letter);
    break;
  default:
    // The length is needed here: in "--name=value" the name is followed by '=', not by a NUL.
    std::fprintf(stream, format, program, static_cast<int>(error.name.size()), error.name.data());
    break;
  }
}

} // namespace option_parser

// Returns only on success; any error ends the process with status 1 after a message.
option_match *parse_options(int *argc, char **argv, const option_spec *table) {
  const option_parser::parse_outcome outcome = option_parser::find_options(argc, argv, table);
  switch (outcome.error.kind) {
  case option_parser::error_kind::none:
    return outcome.matches;
  case option_parser::error_kind::out_of_memory:
    // Nothing between the failed allocation and this call changes errno. With an empty vector
    // argv[0] is null, and perror then prints no prefix.
    std::perror(argv[0]);
    break;
  default:
    option_parser::report_parse_error(stderr, argv[0], outcome.error);
    break;
  }
  std::exit(1);
}
