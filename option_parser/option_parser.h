// option_parser -- a small command-line option parser with a C-style API.
//
// Grammar, with a table that knows -h/--help, -v/--version and -d/--device ARG:
//
//   prog one -hv --dev=/dev/sda two -- -x
//
//   one, two      operands: words that do not begin with "-" (also "" and "-")
//   -hv           a short cluster: each letter is an option; a letter that takes an
//                 argument swallows the rest of the word, or else the next word
//   --dev=/dev/sda  a long option; any unambiguous leading part of a long name works,
//                 and its argument follows "=" or comes as the next word
//   --            ends the options: every later word is an operand
//
// parse_options() returns the options in command-line order, moves the operands to
// argv[1..*argc-1] in their order, and ends the process with status 1 after one line
// on stderr when the command line is malformed.
#ifndef OPTION_PARSER_OPTION_PARSER_H
#define OPTION_PARSER_OPTION_PARSER_H

#include <cstdint>

inline constexpr std::int32_t OPTION_REPEATABLE = 1;
inline constexpr std::int32_t OPTION_TAKES_ARG = 2;

// One table entry; a table ends with an entry whose id is 0.
struct option_spec {
  std::int32_t id;
  std::int32_t flags;
  const char *short_names;
  const char *const *long_names;
};

// One option occurrence; a match list ends with an entry whose id is 0.
struct option_match {
  std::int32_t id;
  const char *arg;
};

// Returns a list from one malloc block, owned by the caller (free_option_matches).
option_match *parse_options(int *argc, char **argv, const option_spec *table);

std::int32_t count_option(const option_match *list, std::int32_t id);
std::int32_t first_option_arg(const option_match *list, std::int32_t id, const char **arg);
const char *nth_option_arg(const option_match *list, std::int32_t id, std::int32_t n);
std::int32_t collect_option_args(const option_match *list, std::int32_t id, const char **out,
                                 std::int32_t capacity);
void free_option_matches(option_match *list);

#endif
