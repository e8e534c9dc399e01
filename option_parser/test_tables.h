// SPDX-License-Identifier: Apache-2.0
// Option tables shared by the parser's tests and its fuzz seeds.
#ifndef OPTION_PARSER_TEST_TABLES_H
#define OPTION_PARSER_TEST_TABLES_H

#include "option_parser/option_parser.h"

namespace test_tables {

inline constexpr const char *help_names[] = {"help", "HELP", nullptr};
inline constexpr const char *version_names[] = {"version", nullptr};
inline constexpr const char *device_names[] = {"device", nullptr};
inline constexpr const char *set_version_names[] = {"set_version", nullptr};

// The table of the verstamp tool: four options, none repeatable.
inline constexpr option_spec tool[] = {
    {'h', 0, "h?", help_names},
    {'v', 0, "v", version_names},
    {'d', OPTION_TAKES_ARG, "d", device_names},
    {'s', OPTION_TAKES_ARG, "s", set_version_names},
    {0, 0, nullptr, nullptr},
};

} // namespace test_tables

#endif
