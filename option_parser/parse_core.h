// SPDX-License-Identifier: Apache-2.0
// The parser's core: finds the options or the first error, and never prints or exits.
// parse_options() is a thin layer over it; tests and the fuzzer call it directly.
#ifndef OPTION_PARSER_PARSE_CORE_H
#define OPTION_PARSER_PARSE_CORE_H

#include "option_parser/option_parser.h"

#include <cstddef>
#include <cstdio>
#include <string_view>

namespace option_parser {

enum class error_kind {
  none,
  out_of_memory,
  ambiguous_long,
  unknown_long,
  repeated_long,
  long_needs_argument,
  long_takes_no_argument,
  unknown_short,
  repeated_short,
  short_needs_argument,
};

struct parse_error {
  error_kind kind = error_kind::none;
  // Long option errors: the name as typed, up to its first "=". It always ends at the
  // word's NUL for long_needs_argument, whose word holds no "=".
  std::string_view name;
  // Short option errors: the letter that failed.
  char letter = '\0';
};

struct parse_outcome {
  option_match *matches = nullptr; // null exactly when error.kind != none
  std::size_t capacity = 0;        // elements counted by the sizing pass
  parse_error error;
};

// An upper bound on the matches a vector can yield, end entry included.
std::size_t count_needed_matches(char *const *argv, const option_spec *table);

// Parses like parse_options(), but hands an error back (after freeing the list).
// errno still describes an out_of_memory failure on return.
parse_outcome find_options(int *argc, char **argv, const option_spec *table);

// Writes the one-line message for a command-line error (not out_of_memory).
void report_parse_error(std::FILE *stream, const char *program, const parse_error &error);

} // namespace option_parser

#endif
