// SPDX-License-Identifier: Apache-2.0
// Stamping end to end: the device's bytes and length, and the backup's bytes.
#include "tests/tool_runner.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

// Runs the tool on files of chosen sizes, and once on a loop device, in a scratch directory, then
// checks what is left on disk. The expected device comes from stamped(), which changes bytes and
// never the length, and the expected backup is the content from before the run. The cases share no
// files, since each makes a directory of its own.
const std::string former_version = "OLD-VERSION-XYZ"; // fills all 15 bytes of the field

struct stamp_case {
  const char *name;
  std::size_t size;
  std::string version;
  std::vector<std::string> extra_args;
};

void PrintTo(const stamp_case &row, std::ostream *out) {
  *out << row.name;
}

class StampDeviceTest : public testing::TestWithParam<stamp_case> {};

TEST_P(StampDeviceTest, StampsTheFieldAndBacksUpTheFormerContent) {
  const stamp_case &row = GetParam();
  scratch_directory directory;
  const std::string former = stamped(device_pattern(row.size), former_version);
  write_bytes(directory.path() / "device", former);
  // At 300 bytes this is longer than the small devices, so a backup written over it without
  // cutting it short would keep a tail of x's and fail the comparison below.
  write_bytes(directory.path() / "misc_backup", std::string(300, 'x')); // an earlier run's

  std::vector<std::string> args = {"-d", "device", "-s", row.version};
  args.insert(args.end(), row.extra_args.begin(), row.extra_args.end());
  const run_result result = run_tool(directory.path(), args);

  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, announced("device", row.version));
  EXPECT_EQ(result.status, 0);
  // Compared as booleans: a failure should not print megabytes.
  EXPECT_TRUE(read_bytes(directory.path() / "device") == stamped(former, row.version));
  EXPECT_TRUE(read_bytes(directory.path() / "misc_backup") == former);
  // read_bytes gives an empty string for a missing file too, so for the empty device only this
  // listing shows that both files exist. It also catches a leftover temporary copy.
  EXPECT_EQ(entries(directory.path()), (std::set<std::string>{"device", "misc_backup"}));
}

// The sizes sit around the field at offsets 160 to 174. With 160 bytes nothing changes; with 170
// the ten characters of 1.2.3.4.56 just fit; with 175 the 14 characters of 1.2.3.4.5.6.78 leave
// one NUL.
const stamp_case stamp_cases[] = {
    {"empty_device", 0, "1.2.3.4", {}},
    {"ends_before_field", 160, "1.2.3.4", {}},
    {"ends_inside_field", 170, "1.2.3.4.56", {}},
    {"ends_with_field", 175, "1.2.3.4", {}},
    {"longest_version", 175, "1.2.3.4.5.6.78", {}},
    {"one_mebibyte_and_more", (1 << 20) + 37, "1.2.3.4.56", {}},
    {"several_blocks", (3 << 20) + 5, "1.2.3.4", {}},
    {"operands_ignored", 200, "1.2.3.4", {"extra", "--", "-x"}},
};
INSTANTIATE_TEST_SUITE_P(Sizes, StampDeviceTest, testing::ValuesIn(stamp_cases),
                         [](const auto &row) { return std::string(row.param.name); });

// No misc_backup is written beforehand, so the mode seen is the one the run itself gave the file.
TEST(StampDevice, BackupIsCreatedForItsOwnerOnly) {
  scratch_directory directory;
  write_bytes(directory.path() / "device", device_pattern(200));
  ASSERT_EQ(run_tool(directory.path(), {"-d", "device", "-s", "1234567"}).status, 0);
  struct stat status {};
  ASSERT_EQ(stat((directory.path() / "misc_backup").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST(StampDevice, LongDevicePathIsUsedAsGiven) {
  scratch_directory directory;
  std::string path = ".";
  for (const char letter : std::string("abcdef")) {
    // Each name stays short enough for a file system's limit on one name; only the whole path
    // grows long: 1 + 6 * 61 + 7 = 374 characters.
    path += "/" + std::string(60, letter);
    std::filesystem::create_directory(directory.path() / path);
  }
  path += "/device";
  ASSERT_GT(path.size(), 255u);
  const std::string former = device_pattern(300);
  write_bytes(directory.path() / path, former);
  const run_result result = run_tool(directory.path(), {"-d", path, "-s", "1234567"});
  EXPECT_EQ(result.err, announced(path, "1234567"));
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(read_bytes(directory.path() / path) == stamped(former, "1234567"));
  EXPECT_TRUE(read_bytes(directory.path() / "misc_backup") == former);
}

TEST(StampDevice, LoopDeviceIsStampedThrough) {
  if (const std::string missing = missing_loop_devices(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  scratch_directory directory;
  const std::string former = device_pattern(64 << 10);
  write_bytes(directory.path() / "image", former);
  run_result result;
  {
    loop_device loop(directory.path() / "image", false);
    result = run_tool(directory.path(), {"-d", loop.path(), "-s", "1.2.3.4.56"});
    EXPECT_EQ(result.err, announced(loop.path(), "1.2.3.4.56"));
  }
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(read_bytes(directory.path() / "image") == stamped(former, "1.2.3.4.56"));
  EXPECT_TRUE(read_bytes(directory.path() / "misc_backup") == former);
}

} // namespace
