// SPDX-License-Identifier: Apache-2.0
// The tool killed at random moments: the image must never lose data, and the previous
// backup stays until a complete new one replaces it.
#include "tests/tool_runner.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

namespace {

using namespace std::chrono;

constexpr std::size_t image_size = 64 << 20;
constexpr int trials = 16;
const std::string new_version = "2.0.0-final";
const std::string previous_backup = "the backup of an earlier run";

bool same_outside_field(const std::string &a, const std::string &b) {
  return a.size() == b.size() && a.compare(0, 160, b, 0, 160) == 0 &&
         a.compare(175, std::string::npos, b, 175, std::string::npos) == 0;
}

TEST(CrashTest, KilledRunKeepsTheImageOrItsBackup) {
  scratch_directory directory;
  const auto image = directory.path() / "image";
  const auto backup = directory.path() / "misc_backup";
  const std::string former = stamped(device_pattern(image_size), "1.0.0-first");

  // One whole run first, to spread the kills over the time a run takes.
  write_bytes(image, former);
  const auto started = steady_clock::now();
  ASSERT_EQ(run_tool(directory.path(), {"-d", "image", "-s", new_version}).status, 0);
  const auto whole_run = duration_cast<microseconds>(steady_clock::now() - started);

  std::mt19937 random(20261215);
  // Half the kills fall anywhere in a run, half near its end, where the short
  // write-back of the field's block lies.
  std::uniform_int_distribution<microseconds::rep> anywhere(0, whole_run.count());
  std::uniform_int_distribution<microseconds::rep> near_the_end(whole_run.count() * 4 / 5,
                                                                whole_run.count() * 11 / 10);
  int stamped_runs = 0;
  for (int trial = 0; trial < trials; ++trial) {
    write_bytes(image, former);
    write_bytes(backup, previous_backup);
    const pid_t pid = start_tool(directory.path(), {"-d", "image", "-s", new_version});
    std::this_thread::sleep_for(
        microseconds(trial % 2 == 0 ? anywhere(random) : near_the_end(random)));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);

    const std::string after = read_bytes(image);
    const std::string backup_after = read_bytes(backup);
    ASSERT_TRUE(same_outside_field(after, former)) << "trial " << trial;
    // The previous backup goes only when the complete new one takes its place.
    ASSERT_TRUE(backup_after == previous_backup || backup_after == former) << "trial " << trial;
    if (after != former) {
      ++stamped_runs;
      ASSERT_TRUE(backup_after == former) << "trial " << trial;
    }
  }
  std::printf("%d of %d killed runs had begun to stamp the image (a whole run: %ld us)\n",
              stamped_runs, trials, static_cast<long>(whole_run.count()));
}

} // namespace
