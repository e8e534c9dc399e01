// SPDX-License-Identifier: Apache-2.0
#include "tool/basics/progress.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct progress_line_case {
  const char *name;
  std::uint64_t done;
  std::optional<std::uint64_t> total;
  std::optional<double> rate;
  std::size_t width;
  bool syncing;
  const char *line;
};

void PrintTo(const progress_line_case &row, std::ostream *out) {
  *out << row.name;
}

class ProgressLineTest : public testing::TestWithParam<progress_line_case> {};

// Binary prefixes, and a line that fits its width for the largest devices and the
// slowest copies, giving up its least useful parts first and always keeping the bytes.
TEST_P(ProgressLineTest, ShowsWhatFitsTheWidth) {
  const progress_line_case &row = GetParam();
  const std::string line = progress_line(row.done, row.total, row.rate, row.width, row.syncing);
  EXPECT_EQ(line, row.line);
  EXPECT_LE(line.size(), row.width);
}

constexpr std::uint64_t mib = std::uint64_t{1} << 20;
const progress_line_case progress_line_cases[] = {
    {"half_way", 16 * mib, 32 * mib, 8.0 * mib, 79, false,
     "Backing up: 16.0 MiB of 32.0 MiB (50%), 8.0 MiB/s, 2s left"},
    {"minutes_left", 1536 * mib, 64 * 1024 * mib, 25.6 * mib, 79, false,
     "Backing up: 1.5 GiB of 64.0 GiB (2%), 25.6 MiB/s, 41m 40s left"},
    {"nothing_yet", 0, 700, std::nullopt, 79, false, "Backing up: 0 B of 700 B (0%)"},
    {"nothing_moving", 300, 700, 0.0, 79, false, "Backing up: 300 B of 700 B (42%)"},
    {"past_the_size", 900, 700, 700, 79, false,
     "Backing up: 700 B of 700 B (100%), 700 B/s, 0s left"},
    {"widest", 1023 * 1024 * mib, std::uint64_t{1023} << 40, 1.0 * mib, 79, false,
     "Backing up: 1023.0 GiB of 1023.0 TiB (0%), 1.0 MiB/s, 9999h 59m left"},
    {"size_unknown", 24 * mib, std::nullopt, 12.0 * mib, 79, false,
     "Backing up: 24.0 MiB, 12.0 MiB/s"},
    {"forty_columns_drop_the_time", 16 * mib, 32 * mib, 8.0 * mib, 39, false,
     "Backing up: 16.0 MiB of 32.0 MiB (50%)"},
    {"fifty_columns_keep_the_rate_too", 16 * mib, 32 * mib, 8.0 * mib, 51, false,
     "Backing up: 16.0 MiB of 32.0 MiB (50%), 8.0 MiB/s"},
    {"twenty_one_columns_keep_the_words", 16 * mib, 32 * mib, 8.0 * mib, 20, false,
     "Backing up: 16.0 MiB"},
    {"twenty_columns_keep_the_bytes", 16 * mib, 32 * mib, 8.0 * mib, 19, false, "16.0 MiB"},
    {"five_columns_cut", 16 * mib, 32 * mib, 8.0 * mib, 5, false, "16.0 "},
    {"syncing", 32 * mib, 32 * mib, 8.0 * mib, 79, true,
     "Backing up: 32.0 MiB of 32.0 MiB (100%), syncing to disk"},
};
INSTANTIATE_TEST_SUITE_P(Lines, ProgressLineTest, testing::ValuesIn(progress_line_cases),
                         [](const auto &row) { return std::string(row.param.name); });

} // namespace
