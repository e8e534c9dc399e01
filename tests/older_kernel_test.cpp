// SPDX-License-Identifier: Apache-2.0
// Boards run kernels years old, and are stamped in the first seconds after boot: the
// calls that later kernels added are answered as an older kernel answers them (a seccomp
// filter of the tests' own, older_kernel.py), and every run still stamps exactly,
// without waiting for the kernel's random generator.
#include "tests/tool_runner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string version = "1.2.3.4";

std::string missing_seccomp() {
  if (std::system("/usr/bin/python3 -c 'import seccomp' 2>/dev/null") != 0) {
    return "no python3-seccomp on this machine to answer as an older kernel";
  }
  return {};
}

std::vector<std::string> as_older_kernel(const std::string &features) {
  return {"sh", "-c", "exec /usr/bin/python3 " OLDER_KERNEL_PY " " + features + " -- \"$@\"", "sh"};
}

struct older_kernel_case {
  const char *name;
  const char *features; // older_kernel.py's words
  bool block_device;    // the device is a loop device over the image
};

void PrintTo(const older_kernel_case &row, std::ostream *out) {
  *out << row.name;
}

class OlderKernelTest : public testing::TestWithParam<older_kernel_case> {};

TEST_P(OlderKernelTest, RunStampsExactly) {
  const older_kernel_case &row = GetParam();
  if (const std::string missing = missing_seccomp(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  if (const std::string missing = missing_loop_devices(); row.block_device && !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  scratch_directory directory;
  const fs::path dir = directory.path();
  const std::string former = stamped(device_pattern(1 << 20), "OLD-VERSION-XYZ");
  write_bytes(dir / "image", former);
  fs::create_directory(dir / "work");
  std::optional<loop_device> loop;
  std::string device = (dir / "image").string();
  if (row.block_device) {
    loop.emplace(dir / "image", false);
    device = loop->path();
  }
  const run_result result =
      run_tool(dir / "work", {"-d", device, "-s", version}, as_older_kernel(row.features));
  loop.reset();
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, announced(device, version));
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(read_bytes(dir / "image") == stamped(former, version));
  EXPECT_TRUE(read_bytes(dir / "work" / "misc_backup") == former);
  EXPECT_EQ(entries(dir / "work"), std::set<std::string>{"misc_backup"});
}

const older_kernel_case older_kernel_cases[] = {
    {"getrandom_missing", "getrandom-missing", false},
    {"getrandom_refused", "getrandom-refused", false},
    {"generator_not_ready", "getrandom-not-ready", false},
    {"generator_not_ready_without_nameless_files", "getrandom-not-ready nameless-files-missing",
     false},
    {"copy_file_range_missing", "copy_file_range-missing", false},
    {"copy_file_range_within_one_file_system", "copy_file_range-within-one-file-system", false},
    {"open_file_description_locks_missing", "ofd-locks-missing", false},
    {"linux_3_2_image", "linux-3.2", false},
    {"linux_3_2_loop_device", "linux-3.2", true},
};
INSTANTIATE_TEST_SUITE_P(Features, OlderKernelTest, testing::ValuesIn(older_kernel_cases),
                         [](const auto &row) { return std::string(row.param.name); });

// Two devices from one directory at once, each run naming its copy without the kernel's
// random generator and locking with the process's own lock: each run either stamps its
// own device or is refused having changed nothing.
TEST(OlderKernelRunsTest, OverlappingRunsStillExcludeEachOther) {
  if (const std::string missing = missing_seccomp(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  scratch_directory directory;
  const fs::path dir = directory.path();
  const std::string busy = "Error: another run is using misc_backup in this directory.\n";
  const std::string large = stamped(device_pattern(16 << 20), "OLD-VERSION-XYZ");
  const std::string small = stamped(device_pattern(4 << 20).substr(3), "OLD-VERSION-XYZ");
  const std::vector<std::string> older = as_older_kernel("linux-3.2 getrandom-not-ready");
  for (int round = 0; round < 4; ++round) {
    write_bytes(dir / "large", large);
    write_bytes(dir / "small", small);
    run_result large_run;
    run_result small_run;
    std::thread other([&] { small_run = run_tool(dir, {"-d", "small", "-s", version}, older); });
    large_run = run_tool(dir, {"-d", "large", "-s", version}, older);
    other.join();
    for (const auto &[name, result, former] :
         {std::tuple{"large", &large_run, &large}, std::tuple{"small", &small_run, &small}}) {
      const std::string after = read_bytes(dir / name);
      if (result->status == 0) {
        EXPECT_EQ(result->err, announced(name, version));
        EXPECT_TRUE(after == stamped(*former, version)) << name << " in round " << round;
      } else {
        EXPECT_EQ(result->err, announced(name, version) + busy);
        EXPECT_EQ(result->status, 1);
        EXPECT_TRUE(after == *former) << name << " in round " << round;
      }
    }
    const std::string backup = read_bytes(dir / "misc_backup");
    EXPECT_TRUE(backup == large || backup == small) << "round " << round;
    EXPECT_LT(large_run.status + small_run.status, 2) << "round " << round;
    EXPECT_EQ(entries(dir), (std::set<std::string>{"large", "misc_backup", "small"}));
  }
}

} // namespace
