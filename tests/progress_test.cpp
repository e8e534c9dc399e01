// What a person at a terminal sees: a progress line while a slow backup copies, and then
// exactly what a script would have received. The tool runs in a pseudo-terminal, its copy
// slowed by strace.
#include "tests/tool_runner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string version = "1.2.3.4";

// Runs the rest of its words in a new pseudo-terminal and copies what they write there to
// its standard output; exits with their status.
const std::string in_a_terminal = R"(
import os, pty, sys
os.dup2(os.open("/dev/null", os.O_RDONLY), 0)
status = pty.spawn(sys.argv[1:])
sys.exit(os.waitstatus_to_exitcode(status) & 0xFF)
)";

std::vector<std::string> terminal_wrapper(const std::vector<std::string> &before = {}) {
  std::vector<std::string> wrapper = before;
  wrapper.insert(wrapper.end(), {"/usr/bin/python3", "-c", in_a_terminal});
  const std::vector<std::string> slowed =
      under_strace({"-o", "/dev/null", "-e", "trace=copy_file_range,sendfile", "-e",
                    "inject=copy_file_range,sendfile:delay_exit=400000"});
  wrapper.insert(wrapper.end(), slowed.begin(), slowed.end());
  return wrapper;
}

// The lines a terminal shows after `output`: a carriage return goes back to the start of
// the line, where the next characters overwrite what stands there.
std::string screen_after(const std::string &output) {
  std::vector<std::string> lines(1);
  std::size_t column = 0;
  for (const char c : output) {
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      lines.emplace_back();
      column = 0;
    } else {
      std::string &line = lines.back();
      if (line.size() <= column) {
        line.resize(column + 1, ' ');
      }
      line[column++] = c;
    }
  }
  std::string screen;
  for (std::string &line : lines) {
    line.erase(line.find_last_not_of(' ') + 1);
    screen += line + "\n";
  }
  while (screen.size() >= 2 && screen.ends_with("\n\n")) {
    screen.pop_back();
  }
  return screen == "\n" ? "" : screen;
}

std::string missing_terminal_tools() {
  if (system("command -v strace >/dev/null") != 0) {
    return "no strace on this machine to slow the copy";
  }
  if (system("/usr/bin/python3 -c 'import pty' 2>/dev/null") != 0) {
    return "no /usr/bin/python3 on this machine to make a pseudo-terminal";
  }
  return "";
}

const std::regex progress_line(
    R"(\rBacking up: [0-9.]+ (B|KiB|MiB) of 48\.0 MiB \([0-9]+%\), [0-9.]+ (B|KiB|MiB)/s, )"
    R"([0-9hms ]+ left)");

TEST(ProgressTest, TerminalShowsProgressThenOnlyTheUsualLines) {
  if (const std::string missing = missing_terminal_tools(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  scratch_directory directory;
  const std::string former = device_pattern(48 << 20);
  write_bytes(directory.path() / "image", former);
  const run_result result =
      run_tool(directory.path(), {"-d", "image", "-s", version}, terminal_wrapper());
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(std::regex_search(result.out, progress_line)) << result.out;
  for (std::size_t at = result.out.find("\rBacking up"); at != std::string::npos;
       at = result.out.find("\rBacking up", at + 1)) {
    EXPECT_LE(result.out.find('\r', at + 1) - at - 1, 80u) << "a line wider than 80 columns";
  }
  EXPECT_EQ(screen_after(result.out), announced("image", version));
  EXPECT_TRUE(read_bytes(directory.path() / "image") == stamped(former, version));
}

// The backup fills a small tmpfs half way: the message stands on a clean line.
TEST(ProgressTest, FailureHalfWayShowsItsMessageOnACleanLine) {
  if (const std::string missing = missing_terminal_tools(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  if (const std::string missing = missing_private_mounts(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  scratch_directory directory;
  const fs::path dir = directory.path();
  const std::string former = device_pattern(48 << 20);
  write_bytes(dir / "image", former);
  fs::create_directory(dir / "work");
  const std::vector<std::string> small_tmpfs = {
      "unshare",
      "-m",
      "--propagation",
      "private",
      "sh",
      "-c",
      R"(mount -t tmpfs -o size=24m tmpfs "$0" && cd "$0" && exec "$@")",
      (dir / "work").string()};
  const run_result result = run_tool(dir / "work", {"-d", (dir / "image").string(), "-s", version},
                                     terminal_wrapper(small_tmpfs));
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(std::regex_search(result.out, progress_line)) << result.out;
  EXPECT_EQ(screen_after(result.out),
            announced(dir / "image", version) + "Error writing backup file.\n");
  EXPECT_TRUE(read_bytes(dir / "image") == former);
}

} // namespace
