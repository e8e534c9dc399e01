// SPDX-License-Identifier: Apache-2.0
// Fuzzes the option parser against a plain model of its grammar.
//
// Input: text lines. Lines up to the first empty line describe the table, one entry
// each: a flags digit, the entry's letters, then its long names, separated by blanks,
// as in "2d device". Every later line is one word of the argument vector.
#include "option_parser/option_parser.h"
#include "option_parser/parse_core.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using option_parser::error_kind;

// Bounds the table that one input can build; table lines past the eighth add no entry.
constexpr std::size_t max_entries = 8;

// Owns the text that real_input later points into, so the entries must stay unchanged while the
// real parser runs.
struct model_entry {
  std::int32_t id;
  std::int32_t flags;
  std::string letters;
  std::vector<std::string> long_names;
};

// A missing argument (nullopt) differs from an empty one: "--device=" gives "", and the comparison
// with the real matches tells the two apart.
struct model_match {
  std::int32_t id;
  std::optional<std::string> arg;
  bool operator==(const model_match &) const = default;
};

// After a failure only the kind, name and letter are compared; matches and operands gathered
// before the error do not count.
struct model_result {
  error_kind kind = error_kind::none;
  std::string name;
  char letter = '\0';
  std::vector<model_match> matches;
  std::vector<std::string> operands;
};

// Empty text gives no parts and a trailing separator adds none, but an empty part between two
// separators is kept, which is how the empty line after the table is found.
std::vector<std::string> split(const std::string &text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream stream(text);
  while (std::getline(stream, part, separator)) {
    parts.push_back(part);
  }
  return parts;
}

void read_input(const std::uint8_t *data, std::size_t size, std::vector<model_entry> &table,
                std::vector<std::string> &words) {
  const std::vector<std::string> lines = split(std::string(data, data + size), '\n');
  std::size_t line = 0;
  for (; line < lines.size() && !lines[line].empty(); ++line) {
    // Goes on instead of stopping, so that surplus table lines are used up before the empty line
    // and are not taken for words.
    if (table.size() == max_entries) {
      continue;
    }
    // "2d device" loses its first character and splits into "d" and "device". A blank right after
    // the digit gives an empty first field, so an entry without letters.
    std::vector<std::string> fields = split(lines[line].substr(1), ' ');
    // Ids count from 1 because id 0 ends the real table and the match list. The mask keeps two
    // bits, so '6' gives the same flags as '2'.
    model_entry entry{
        static_cast<std::int32_t>(table.size() + 1), (lines[line][0] - '0') & 3, "", {}};
    if (!fields.empty()) {
      entry.letters = fields[0].c_str(); // letters end at a NUL, as in the real table
      fields.erase(fields.begin());
    }
    for (std::string &name : fields) {
      name = name.c_str();
      // A typed name ends at its first '=', so a name that contains one could never be typed in
      // full.
      if (name.find('=') == std::string::npos) {
        entry.long_names.push_back(name);
      }
    }
    table.push_back(entry);
  }
  // Steps over the empty line. Without one, `line` is already at the end and there are no words.
  for (++line; line < lines.size(); ++line) {
    words.push_back(lines[line].c_str());
  }
}

// "-" and the empty word are plain words; "--" is option-like, so it cannot become an option's
// argument.
bool is_option_like(const std::string &word) {
  return word.size() >= 2 && word[0] == '-';
}

// If two entries list the same letter, the earlier one wins, as in the real lookup.
const model_entry *model_letter(const std::vector<model_entry> &table, char letter) {
  const auto found = std::find_if(table.begin(), table.end(), [&](const model_entry &entry) {
    return entry.letters.find(letter) != std::string::npos;
  });
  return found == table.end() ? nullptr : &*found;
}

// The long-name rule stated as a whole: an exact name wins unless two abbreviations
// come before it; without an exact name, exactly one abbreviation must exist.
error_kind model_long_name(const std::vector<model_entry> &table, const std::string &typed,
                           const model_entry **found) {
  // Holds one element per name, not per entry: typing "dev" is ambiguous between "device" and
  // "devnode" even when both belong to one entry.
  std::vector<const model_entry *> abbreviated_before_exact;
  for (const model_entry &entry : table) {
    for (const std::string &name : entry.long_names) {
      if (name == typed) {
        if (abbreviated_before_exact.size() >= 2) {
          return error_kind::ambiguous_long;
        }
        *found = &entry;
        return error_kind::none;
      }
      if (name.starts_with(typed)) {
        abbreviated_before_exact.push_back(&entry);
      }
    }
  }
  // An empty typed name, as in "--=x", abbreviates each non-empty name, so it is accepted if the
  // table holds just one long name.
  if (abbreviated_before_exact.size() != 1) {
    return abbreviated_before_exact.empty() ? error_kind::unknown_long : error_kind::ambiguous_long;
  }
  *found = abbreviated_before_exact[0];
  return error_kind::none;
}

// Stops at the first error, so the order of the checks decides which error is expected. It has to
// match the real parser: find the entry, refuse a repeat, then look at the argument.
model_result model_parse(const std::vector<model_entry> &table,
                         const std::vector<std::string> &words) {
  model_result result;
  // Keyed by entry id, so "-d" followed by "--device" is a repeat when both belong to one entry.
  std::set<std::int32_t> seen;
  auto refused = [&](const model_entry &entry) {
    return (entry.flags & OPTION_REPEATABLE) == 0 && seen.contains(entry.id);
  };
  auto fail = [&](error_kind kind, std::string name, char letter) {
    result.kind = kind;
    result.name = std::move(name);
    result.letter = letter;
    return result;
  };
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string &word = words[i];
    // After "-d", the word "-" may be the argument but "-x" may not.
    const bool next_is_argument = i + 1 < words.size() && !is_option_like(words[i + 1]);
    if (word == "--") {
      result.operands.insert(result.operands.end(), words.begin() + static_cast<long>(i) + 1,
                             words.end());
      break;
    }
    if (!is_option_like(word)) {
      result.operands.push_back(word);
    } else if (word[1] == '-') {
      const std::string body = word.substr(2);
      const std::size_t equals = body.find('=');
      const std::string typed = body.substr(0, equals);
      const model_entry *entry = nullptr;
      if (const error_kind kind = model_long_name(table, typed, &entry); kind != error_kind::none) {
        return fail(kind, typed, '\0');
      }
      if (refused(*entry)) {
        return fail(error_kind::repeated_long, typed, '\0');
      }
      std::optional<std::string> arg;
      if ((entry->flags & OPTION_TAKES_ARG) == 0) {
        if (equals != std::string::npos) {
          return fail(error_kind::long_takes_no_argument, typed, '\0');
        }
      } else if (equals != std::string::npos) {
        arg = body.substr(equals + 1);
      } else if (next_is_argument) {
        // Moves `i` onto the argument, so the loop's own step passes it and it is not read again
        // as an operand.
        arg = words[++i];
      } else {
        return fail(error_kind::long_needs_argument, typed, '\0');
      }
      seen.insert(entry->id);
      result.matches.push_back({entry->id, arg});
    } else {
      // With v taking no argument and d taking one, "-vdfile" stores v alone and then d with
      // "file"; the break keeps "file" from being read as letters.
      for (std::size_t at = 1; at < word.size(); ++at) {
        const model_entry *entry = model_letter(table, word[at]);
        if (entry == nullptr) {
          return fail(error_kind::unknown_short, "", word[at]);
        }
        if (refused(*entry)) {
          return fail(error_kind::repeated_short, "", word[at]);
        }
        seen.insert(entry->id);
        if ((entry->flags & OPTION_TAKES_ARG) == 0) {
          result.matches.push_back({entry->id, std::nullopt});
          continue;
        }
        if (at + 1 < word.size()) {
          result.matches.push_back({entry->id, word.substr(at + 1)});
        } else if (next_is_argument) {
          result.matches.push_back({entry->id, words[++i]});
        } else {
          return fail(error_kind::short_needs_argument, "", word[at]);
        }
        break;
      }
    }
  }
  return result;
}

// The real parser's view of the same table and words.
struct real_input {
  std::vector<std::vector<const char *>> long_name_lists;
  std::vector<option_spec> table;
  std::vector<std::string> storage;
  std::vector<char *> argv;

  // Keeps pointers into `model`, which must outlive this object; the words are copied because the
  // parser needs writable argv text.
  real_input(const std::vector<model_entry> &model, const std::vector<std::string> &words) {
    for (const model_entry &entry : model) {
      std::vector<const char *> &names = long_name_lists.emplace_back();
      for (const std::string &name : entry.long_names) {
        names.push_back(name.c_str());
      }
      names.push_back(nullptr);
    }
    // A second pass, so the list pointers are taken once long_name_lists has stopped growing.
    for (std::size_t i = 0; i < model.size(); ++i) {
      table.push_back(
          {model[i].id, model[i].flags, model[i].letters.c_str(), long_name_lists[i].data()});
    }
    table.push_back({0, 0, nullptr, nullptr});
    storage.push_back("prog");
    storage.insert(storage.end(), words.begin(), words.end());
    // Pointers are taken only after `storage` is complete, since growth would move the characters
    // of short strings.
    for (std::string &word : storage) {
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);
  }

  // The end is included because the empty argument of "--device=" points at the word's terminating
  // NUL.
  bool points_into_words(const char *text) const {
    return std::any_of(storage.begin(), storage.end(), [&](const std::string &word) {
      return text >= word.data() && text <= word.data() + word.size();
    });
  }
};

// Aborts by itself instead of using assert, so the checks also hold in builds with NDEBUG.
void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::vector<model_entry> model;
  std::vector<std::string> words;
  read_input(data, size, model, words);
  const model_result expected = model_parse(model, words);

  real_input input(model, words);
  // A value no parse can produce, so a success that fails to set argc is caught below.
  int argc = -1;
  const option_parser::parse_outcome outcome =
      option_parser::find_options(&argc, input.argv.data(), input.table.data());

  check(outcome.error.kind == expected.kind);
  if (expected.kind != error_kind::none) {
    // A failed parse hands over no list, so there is nothing to free on this path.
    check(outcome.matches == nullptr);
    check(outcome.error.letter == expected.letter);
    check(outcome.error.name == expected.name);
    return 0;
  }
  std::vector<model_match> found;
  for (const option_match *match = outcome.matches; match->id != 0; ++match) {
    check(match->arg == nullptr || input.points_into_words(match->arg));
    found.push_back(
        {match->id, match->arg ? std::optional<std::string>(match->arg) : std::nullopt});
  }
  check(found == expected.matches);
  // Strictly less, because the terminating match with id 0 needs a slot too.
  check(found.size() < outcome.capacity);
  check(static_cast<std::size_t>(argc) == expected.operands.size() + 1);
  check(input.argv[static_cast<std::size_t>(argc)] == nullptr);
  for (std::size_t i = 0; i < expected.operands.size(); ++i) {
    check(expected.operands[i] == input.argv[i + 1]);
  }
  free_option_matches(outcome.matches);
  return 0;
}
