// SPDX-License-Identifier: Apache-2.0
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
//
// The header serves C11 and C++20 alike; the functions have C linkage, so one library
// serves both.
#ifndef OPTION_PARSER_OPTION_PARSER_H
#define OPTION_PARSER_OPTION_PARSER_H

#ifdef __cplusplus
#include <cstdint>
#include <stdint.h>

inline constexpr std::int32_t OPTION_REPEATABLE = 1;
inline constexpr std::int32_t OPTION_TAKES_ARG = 2;

extern "C" {
#else
#include <stdint.h>

// Enumerators, so that C tables can use the flags in their initialisers.
enum { OPTION_REPEATABLE = 1, OPTION_TAKES_ARG = 2 };
#endif

// One table entry; a table ends with an entry whose id is 0.
typedef struct option_spec {
  int32_t id;
  int32_t flags;
  const char *short_names;
  const char *const *long_names;
} option_spec;

// One option occurrence; a match list ends with an entry whose id is 0.
typedef struct option_match {
  int32_t id;
  const char *arg;
} option_match;

// Returns a list from one malloc block, owned by the caller (free_option_matches). An
// empty vector (argv[0] null) is an empty command line: the list holds only its end
// entry, and *argc becomes 0.
option_match *parse_options(int *argc, char **argv, const option_spec *table);

int32_t count_option(const option_match *list, int32_t id);
int32_t first_option_arg(const option_match *list, int32_t id, const char **arg);
const char *nth_option_arg(const option_match *list, int32_t id, int32_t n);
int32_t collect_option_args(const option_match *list, int32_t id, const char **out,
                            int32_t capacity);
void free_option_matches(option_match *list);

#ifdef __cplusplus
} // extern "C"
#endif

#endif
