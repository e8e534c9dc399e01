// SPDX-License-Identifier: Apache-2.0
// The command line end to end: exact output, status, and no file touched.
#include "tests/tool_runner.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

// Runs the tool once per table row and compares both output streams and the exit status with the
// row, byte for byte. The strings and small builders hold each expected message once, and the rows
// join them in the order the tool prints them. Each run gets its own directory, which must still
// be empty afterwards, so the table holds only command lines that end before a device is stamped.
const std::string usage = "verstamp usage:\n"
                          "verstamp [-h|-?|--help] [-v|--version] [-s|--set_version <VERSION>]\n"
                          "\t-h | -? | --help: display this message\n"
                          "\t-v | --version: display program version\n"
                          "\t-d | --device <DEVICE>: device on which to set the version\n"
                          "\t-s | --set_version <VERSION>:  set the version in misc to the "
                          "10-char long VERSION\n";
const std::string version_line = std::string("verstamp version: ") + VERSTAMP_VERSION + "\n";
const std::string device_line = "Device specified is: dev\n";

std::string announcement(const std::string &version) {
  return "--set_version set. VERSION will be changed to: " + version + "\n";
}
std::string length_error(int length) {
  return "Error: VERSION must be a 7-14 character string. Length of specified string: " +
         std::to_string(length) + "\n";
}

struct command_case {
  const char *name;
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};

// googletest finds this overload by argument type and shows the row's name in a failure message
// instead of the raw bytes of the struct.
void PrintTo(const command_case &row, std::ostream *out) {
  *out << row.name;
}

class CommandLineTest : public testing::TestWithParam<command_case> {};

TEST_P(CommandLineTest, WritesExactlyThisAndTouchesNoFile) {
  const command_case &row = GetParam();
  scratch_directory directory;
  const run_result result = run_tool(directory.path(), row.args);
  EXPECT_EQ(result.out, row.out);
  EXPECT_EQ(result.err, row.err);
  EXPECT_EQ(result.status, row.status);
  // A backup left behind would show up here, even when the output and the status match.
  EXPECT_TRUE(entries(directory.path()).empty());
}

// Tells bytes from characters: these 7 characters are 14 bytes and pass the 7-14 check, while one
// more makes 16 bytes and is reported as length 16.
const std::string e7 = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"; // 7 x é

// The rows pin down precedence, whatever the order of the arguments: a parse error beats -v, -v
// beats the rest, and a bad length beats -h. A row with both a device and a version of valid
// length needs -h, -? or -v, or the run would go on to open "dev". The strings used here must be
// defined above the table, since globals in one file are initialised in order.
const command_case command_cases[] = {
    {"no_arguments", {}, "", usage, 1},
    {"operand_alone", {"foo"}, "", usage, 1},
    {"end_marker_makes_v_an_operand", {"--", "-v"}, "", usage, 1},
    {"h", {"-h"}, "", usage, 1},
    {"question_mark", {"-?"}, "", usage, 1},
    {"help", {"--help"}, "", usage, 1},
    {"HELP", {"--HELP"}, "", usage, 1},
    {"HE_abbreviation", {"--HE"}, "", usage, 1},
    {"v", {"-v"}, version_line, "", 0},
    {"version_abbreviation", {"--ver"}, version_line, "", 0},
    {"v_beats_h", {"-h", "-v"}, version_line, "", 0},
    {"v_beats_bad_length", {"-v", "-s", "12345"}, version_line, "", 0},
    {"v_beats_device_and_version",
     {"-d", "dev", "--version", "-s", "1234567"},
     version_line,
     "",
     0},
    {"v_twice",
     {"-v", "-v"},
     "",
     "verstamp: -v: option may not be repeated (in any long or short form)\n",
     1},
    {"h_and_question_mark",
     {"-h?"},
     "",
     "verstamp: -?: option may not be repeated (in any long or short form)\n",
     1},
    {"unknown_option", {"--nope", "-v"}, "", "verstamp: --nope: unknown option\n", 1},
    {"version_as_separate_dash_word",
     {"-s", "-123456"},
     "",
     "verstamp: -s: option requires an option argument\n",
     1},
    {"device_without_version", {"-d", "dev"}, "", device_line + usage, 1},
    {"version_without_device", {"-s", "1234567"}, "", announcement("1234567") + usage, 1},
    {"length_6", {"-d", "dev", "-s", "123456"}, "", device_line + length_error(6), 1},
    {"length_15", {"-s", "123456789012345"}, "", length_error(15), 1},
    {"length_0", {"--set_version="}, "", length_error(0), 1},
    {"length_5_with_device", {"--dev", "dev", "-s", "12345"}, "", device_line + length_error(5), 1},
    {"bad_length_beats_h", {"-h", "-s", "12345"}, "", length_error(5), 1},
    {"length_7_then_h",
     {"-h", "-d", "dev", "-s", "1234567"},
     "",
     device_line + announcement("1234567") + usage,
     1},
    {"length_14_then_h",
     {"-d", "dev", "--set=12345678901234", "-?"},
     "",
     device_line + announcement("12345678901234") + usage,
     1},
    {"seven_two_byte_characters", {"-h", "-s", e7}, "", announcement(e7) + usage, 1},
    {"eight_two_byte_characters", {"-s", e7 + "\xC3\xA9"}, "", length_error(16), 1},
    {"attached_dash_version", {"-s-123456", "-h"}, "", announcement("-123456") + usage, 1},
    {"long_dash_version", {"--set_version=-123456", "-h"}, "", announcement("-123456") + usage, 1},
};
// The row names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Tool, CommandLineTest, testing::ValuesIn(command_cases),
                         [](const auto &row) { return std::string(row.param.name); });

} // namespace
