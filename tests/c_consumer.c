// SPDX-License-Identifier: Apache-2.0
/* A C11 program that uses the installed parser, built with pkg-config. */
#include "option_parser/option_parser.h"

#include <stdio.h>

// Parses its own arguments through the C interface and prints the outcome on one line. The matches
// are queried first and freed only after the printf, while the operands come from argc and argv as
// parse_options left them.
static const char *const include_names[] = {"include", NULL};
static const char *const verbose_names[] = {"verbose", "talkative", NULL};
// parse_options gets no row count, so the all-zero row must stay last.
static const option_spec table[] = {
    {'I', OPTION_REPEATABLE | OPTION_TAKES_ARG, "I", include_names},
    {'v', 0, "vV", verbose_names},
    {0, 0, NULL, NULL},
};

// Passing NULL to %s is undefined, so an argument that was not given prints as "none".
static const char *or_none(const char *text) {
  return text != NULL ? text : "none";
}

int main(int argc, char **argv) {
  option_match *matches = parse_options(&argc, argv, table);
  const char *first = NULL;
  const char *collected[4] = {NULL, NULL, NULL, NULL};
  const int32_t includes = first_option_arg(matches, 'I', &first);
  const int32_t total = collect_option_args(matches, 'I', collected, 4);
  printf("includes=%d first=%s second=%s collected=%d:%s,%s,%s,%s verbose=%d operands=%d:%s\n",
         (int)includes, or_none(first), or_none(nth_option_arg(matches, 'I', 1)), (int)total,
         or_none(collected[0]), or_none(collected[1]), or_none(collected[2]),
         or_none(collected[3]), (int)count_option(matches, 'v'), argc - 1,
         argc > 1 ? argv[1] : "none");
  free_option_matches(matches);
  return 0;
}
