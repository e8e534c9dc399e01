// SPDX-License-Identifier: Apache-2.0
// The tool's command line: its options, usage and version texts, and the version rule.
#ifndef TOOL_PROGRAMS_COMMAND_LINE_H
#define TOOL_PROGRAMS_COMMAND_LINE_H

#include <cstddef>

inline constexpr std::size_t min_version_length = 7;
inline constexpr std::size_t max_version_length = 14;

// What a command line that passes asks for; both texts point into argv.
struct stamp_request {
  const char *device;
  const char *version;
};

// What a command line of verstamp-restore that passes asks for; the text points into argv.
struct restore_request {
  const char *device;
  bool whole;        // put the backup back even where the device differs outside the field
  bool trust_backup; // take the copy and its record though no seal of this station's
                     // shows them to be the device's
};

// Writes the usage text to stderr and exits with status 1.
[[noreturn]] void print_usage();

// Settles the command line. Returns only when it asks for a device to be stamped;
// every other ending (usage, version line, errors) ends the process here.
stamp_request settle_command_line(int argc, char **argv);

// Settles verstamp-restore's command line, as settle_command_line does verstamp's. A
// command line without a device, or with an operand, is a misuse.
restore_request settle_restore_command_line(int argc, char **argv);

#endif
