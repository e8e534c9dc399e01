// SPDX-License-Identifier: Apache-2.0
#include "option_parser/option_parser.h"
#include "option_parser/test_tables.h"

#include <gtest/gtest.h>

#include <ostream>

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Parses a command line against the tool's table; returns only if parsing succeeds.
void parse_tool_line(std::vector<std::string> words) {
  // The messages begin with argv[0], so "prog" goes in front before the pointers are taken;
  // inserting later could move the strings' buffers and leave argv dangling.
  words.insert(words.begin(), "prog");
  std::vector<char *> argv;
  for (std::string &word : words) {
    argv.push_back(word.data());
  }
  // The null slot ends the vector but is left out of argc, as in a real program's arguments.
  argv.push_back(nullptr);
  int argc = static_cast<int>(words.size());
  free_option_matches(parse_options(&argc, argv.data(), test_tables::tool));
}

// A plain string given to EXPECT_EXIT would be taken as a regular expression, where "?" and "("
// are special. This conversion yields an equality matcher, so stderr must hold exactly this text.
testing::Matcher<const std::string &> exactly(const std::string &text) {
  return text;
}

struct message_case {
  const char *name;
  std::vector<std::string> words;
  const char *message;
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const message_case &row, std::ostream *out) {
  *out << row.name;
}

class ParseOptionsDeathTest : public testing::TestWithParam<message_case> {};

// The statement runs in a child process, and both its exit status and its whole stderr are
// compared. A parse that returned instead of exiting would fail the test.
TEST_P(ParseOptionsDeathTest, WritesOneLineAndExitsWithStatus1) {
  const message_case &row = GetParam();
  EXPECT_EXIT(parse_tool_line(row.words), testing::ExitedWithCode(1), exactly(row.message));
}

// One row for each error_kind except none and out_of_memory. In "--=1" the name is empty, so it
// abbreviates all of the tool's long names; in "-h?" both letters belong to the entry with id 'h'.
const message_case message_cases[] = {
    {"ambiguous", {"--=1"}, "prog: --: abbreviated option is ambiguous\n"},
    {"unknown_long", {"--nope=3"}, "prog: --nope: unknown option\n"},
    {"repeated_long",
     {"-v", "--ver"},
     "prog: --ver: option may not be repeated (in any long or short form)\n"},
    {"long_needs_argument", {"--dev"}, "prog: --dev: option requires an option argument\n"},
    {"long_takes_no_argument",
     {"--he=yes"},
     "prog: --he: option may not take an option argument\n"},
    {"unknown_short", {"-hx"}, "prog: -x: unknown option\n"},
    {"repeated_short",
     {"-h?"},
     "prog: -?: option may not be repeated (in any long or short form)\n"},
    {"short_needs_argument", {"-s", "-d"}, "prog: -s: option requires an option argument\n"},
};
INSTANTIATE_TEST_SUITE_P(EightMessages, ParseOptionsDeathTest, testing::ValuesIn(message_cases),
                         [](const auto &row) { return std::string(row.param.name); });

TEST(ParseOptionsDeathTest, ValidLineReturns) {
  // Status 7 can come only from the exit after parse_tool_line, which shows that the parser
  // returned and printed nothing.
  EXPECT_EXIT(
      {
        parse_tool_line({"-d", "dev", "-s", "1234567"});
        std::exit(7);
      },
      testing::ExitedWithCode(7), exactly(""));
}

// The address space this process has mapped now, from /proc/self/statm.
rlim_t mapped_bytes() {
  unsigned long pages = 0;
  std::FILE *statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) {
    // Setup failures use 98 and 99, so they cannot pass for the expected status 1.
    std::exit(98);
  }
  std::fclose(statm);
  return static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

// Makes the allocation fail for real: a cluster of 64 Mi letters asks for 1 GiB of
// matches, under an address-space limit that leaves far less than that.
void parse_huge_cluster_under_memory_limit() {
  // The first of the 67,108,864 characters becomes the dash; the others are letters, at 16 bytes a
  // match with 64-bit pointers.
  std::string cluster(64u << 20, 'h');
  cluster[0] = '-';
  std::vector<char *> argv = {const_cast<char *>("prog"), cluster.data(), nullptr};
  // Measured after the cluster is built, so its 64 MiB is already counted and the 256 MiB is new
  // room. If the allocation succeeded anyway, the second h would give the "may not be repeated"
  // message, which the test tells apart.
  const rlim_t room = mapped_bytes() + (256u << 20);
  const rlimit limit{room, room};
  // The limit holds for the whole process, so this function must run in the child that EXPECT_EXIT
  // starts.
  if (setrlimit(RLIMIT_AS, &limit) != 0) {
    std::exit(99);
  }
  int argc = 2;
  parse_options(&argc, argv.data(), test_tables::tool);
}

TEST(ParseOptionsDeathTest, FailedAllocationIsReportedWithPerror) {
#ifdef VERSTAMP_EMULATED
  GTEST_SKIP() << "qemu-user does not pass an address-space limit on to the program";
#endif
  EXPECT_EXIT(parse_huge_cluster_under_memory_limit(), testing::ExitedWithCode(1),
              exactly(std::string("prog: ") + std::strerror(ENOMEM) + "\n"));
}

} // namespace
