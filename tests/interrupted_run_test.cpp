// SPDX-License-Identifier: Apache-2.0
// Runs ended by a signal while the backup is written under a hidden name, on a file
// system that cannot make nameless files (a FUSE ext4): nothing is left behind, or what
// a SIGKILL left is removed by the next run, and the previous backup stays whole.
#include "tests/tool_runner.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <regex>
#include <string>

namespace {

namespace fs = std::filesystem;

const std::string version = "1.2.3.4";
const std::string previous_backup = "an earlier run's backup";

struct signal_case {
  const char *name;
  int status; // of the killed run: 128 plus the signal, as a shell sees it
  bool leaves_the_temporary;
};

void PrintTo(const signal_case &row, std::ostream *out) {
  *out << row.name;
}

class InterruptedRunTest : public testing::TestWithParam<signal_case> {};

// The file system lives only in the tool's mount namespace. The run is held by strace
// after each fsync, so that its hidden copy is there for a while; the signal goes to it
// once that copy appears (with the signals' default actions: a job started in the
// background by a script ignores SIGINT). Then a clean run follows in the same directory.
const std::string interrupt_then_run_again = R"script(
  store=$0 signal=$1
  shift
  ulimit -c 0 # SIGQUIT would leave a core file in the directory
  truncate -s 64m "$store/fs.img" && mkfs.ext4 -q "$store/fs.img" || exit 90
  mkdir "$store/work" && fuse2fs -o fakeroot "$store/fs.img" "$store/work" >/dev/null || exit 91
  cd "$store/work" || exit 92
  printf %s "$PREVIOUS" > misc_backup
  ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" strace -o /dev/null -e trace=fsync \
    -e inject=fsync:delay_exit=3000000 \
    sh -c 'echo $$ > "$0/pid"; exec env --default-signal=HUP,INT,TERM,QUIT "$@"' "$store" "$@" -d "$store/device" -s 1.2.3.4 \
    2>"$store/errors" &
  run=$!
  tries=0
  until ls -A | grep -q '^\.misc_backup\.[0-9a-f]\{12\}$'; do
    tries=$((tries + 1))
    [ "$tries" -lt 2000 ] || exit 93
    sleep 0.01
  done
  kill -s "$signal" "$(cat "$store/pid")"
  wait "$run"
  echo $? > "$store/status"
  ls -A | grep -vx -e lost+found -e .misc_backup.lock > "$store/entries_after_signal"
  cp misc_backup "$store/backup_after_signal"
  "$@" -d "$store/device" -s 1.2.3.4 2>"$store/clean_errors"
  echo $? > "$store/clean_status"
  ls -A | grep -vx -e lost+found -e .misc_backup.lock > "$store/entries_after_clean_run"
  cd / && umount "$store/work"
)script";

TEST_P(InterruptedRunTest, LeavesNothingBehindForTheNextRun) {
  const signal_case &row = GetParam();
  if (const std::string missing = missing_private_mounts(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  if (system("command -v fuse2fs >/dev/null && command -v mkfs.ext4 >/dev/null && "
             "command -v strace >/dev/null") != 0 ||
      access("/dev/fuse", R_OK) != 0) {
    GTEST_SKIP() << "no fuse2fs, mkfs.ext4, strace or /dev/fuse on this machine";
  }
  scratch_directory directory;
  const fs::path dir = directory.path();
  const std::string former = device_pattern(8 << 20);
  write_bytes(dir / "device", former);
  const run_result result =
      run_tool(dir, {},
               {"env", "PREVIOUS=" + previous_backup, "unshare", "-m", "--propagation", "private",
                "sh", "-c", interrupt_then_run_again, dir.string(), row.name});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_bytes(dir / "status"), std::to_string(row.status) + "\n");
  // What the emulator (a signal that dumps core) or strace (a tracee killed under it) say
  // of themselves is not the tool's.
  const std::string errors =
      std::regex_replace(read_bytes(dir / "errors"),
                         std::regex("(qemu: uncaught target signal|strace: )[^\n]*\n"), "");
  EXPECT_EQ(errors, announced(dir / "device", version));
  EXPECT_TRUE(read_bytes(dir / "backup_after_signal") == previous_backup);
  const std::string left = read_bytes(dir / "entries_after_signal");
  if (row.leaves_the_temporary) {
    EXPECT_TRUE(std::regex_match(left, std::regex(R"(\.misc_backup\.[0-9a-f]{12}\nmisc_backup\n)")))
        << left;
  } else {
    EXPECT_EQ(left, "misc_backup\n");
  }
  EXPECT_EQ(read_bytes(dir / "clean_status"), "0\n");
  EXPECT_EQ(read_bytes(dir / "clean_errors"), announced(dir / "device", version));
  EXPECT_EQ(read_bytes(dir / "entries_after_clean_run"), "misc_backup\n");
  EXPECT_TRUE(read_bytes(dir / "device") == stamped(former, version));
}

const signal_case signal_cases[] = {
    {"INT", 130, false},  {"TERM", 143, false}, {"HUP", 129, false},
    {"QUIT", 131, false}, {"KILL", 137, true},
};
INSTANTIATE_TEST_SUITE_P(Signals, InterruptedRunTest, testing::ValuesIn(signal_cases),
                         [](const auto &row) { return std::string(row.param.name); });

} // namespace
