// SPDX-License-Identifier: Apache-2.0
#include "option_parser/option_parser.h"

#include <cstdio>

// Uses the parser from C++ with a constexpr table and prints one line of results. count starts as
// "0" for a run without -n, and argc - 1 leaves the program name out of the operands.
int main(int argc, char **argv) {
  constexpr const char *count_names[] = {"count", nullptr};
  constexpr const char *verbose_names[] = {"verbose", nullptr};
  const option_spec table[] = {{'n', OPTION_TAKES_ARG, "n", count_names},
                               {'v', 0, "v", verbose_names},
                               {0, 0, nullptr, nullptr}};
  option_match *matches = parse_options(&argc, argv, table);
  const char *count = "0";
  first_option_arg(matches, 'n', &count);
  std::printf("count=%s verbose=%d operands=%d\n", count, count_option(matches, 'v'), argc - 1);
  free_option_matches(matches);
  return 0;
}
