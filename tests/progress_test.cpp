// SPDX-License-Identifier: Apache-2.0
// What a person at a terminal sees: a progress line while a slow backup copies, fitted
// to the terminal's width, and then exactly what a script would have received. The tool
// runs in a pseudo-terminal of the tests' own (terminal.py), its copy slowed by strace
// or by a slow FUSE file system.
#include "tests/tool_runner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string version = "1.2.3.4";

// `options` for terminal.py, then the tool's copy slowed by strace, for a run of a few
// seconds: each step of the copy waits a little, as on a slow device.
std::vector<std::string> terminal_wrapper(const std::vector<std::string> &options,
                                          const std::vector<std::string> &before = {}) {
  std::vector<std::string> wrapper = before;
  wrapper.insert(wrapper.end(), {"/usr/bin/python3", TERMINAL_PY});
  wrapper.insert(wrapper.end(), options.begin(), options.end());
  wrapper.push_back("--");
  const std::vector<std::string> slowed =
      under_strace({"-o", "/dev/null", "-e", "trace=copy_file_range,sendfile", "-e",
                    "inject=copy_file_range,sendfile:delay_exit=150000"});
  wrapper.insert(wrapper.end(), slowed.begin(), slowed.end());
  return wrapper;
}

// A terminal as a person sees it, `columns` wide, that re-wraps its rows when resized,
// as most terminal emulators and multiplexers do.
class screen_model {
public:
  explicit screen_model(std::size_t columns) : columns_(columns) {}

  // Takes the terminal's output, up to where ESC [ K, ESC [ J and ESC [ n A go: a
  // carriage return goes to the row's start, a character past the last column goes on
  // at the start of the next row, which continues the same line.
  void take(std::string_view output) {
    for (std::size_t at = 0; at < output.size(); ++at) {
      const char c = output[at];
      if (c == '\r') {
        column_ = 0;
      } else if (c == '\n') {
        next_row(false);
      } else if (c == '\x1b' && output.substr(at, 3) == "\x1b[K") {
        erase_row_end();
        at += 2;
      } else if (c == '\x1b' && output.substr(at, 3) == "\x1b[J") {
        erase_row_end();
        rows_.resize(row_ + 1);
        at += 2;
      } else if (c == '\x1b' && output.substr(at, 2) == "\x1b[") {
        const std::size_t end = output.find('A', at);
        const auto up =
            static_cast<std::size_t>(std::stoul(std::string(output.substr(at + 2, end - at - 2))));
        row_ -= std::min(row_, up);
        at = end;
      } else {
        put(c);
      }
    }
  }

  // The rows of each line, split at the new width; the cursor stays at its place in its
  // line.
  void resize(std::size_t columns) {
    std::vector<row> rows;
    std::size_t cursor_row = 0;
    std::size_t cursor_column = 0;
    for (std::size_t first = 0; first < rows_.size();) {
      std::size_t last = first;
      std::string line;
      for (;; ++last) {
        std::string text = rows_[last].text;
        if (rows_[last].continues) {
          text.resize(columns_, ' ');
        }
        line += text;
        if (!rows_[last].continues || last + 1 == rows_.size()) {
          break;
        }
      }
      line.erase(line.find_last_not_of(' ') + 1);
      const std::size_t start = rows.size();
      for (std::size_t at = 0; at == 0 || at < line.size(); at += columns) {
        rows.push_back({line.substr(at, columns), at + columns < line.size()});
      }
      if (row_ >= first && row_ <= last) {
        const std::size_t offset = (row_ - first) * columns_ + column_;
        cursor_row = start + offset / columns;
        cursor_column = offset % columns;
        if (cursor_column == 0 && offset > 0 && offset >= line.size()) {
          cursor_row -= 1;
          cursor_column = columns;
        }
      }
      first = last + 1;
    }
    rows_ = rows;
    columns_ = columns;
    row_ = cursor_row;
    column_ = cursor_column;
    rows_.resize(std::max(rows_.size(), row_ + 1));
  }

  std::string text() const {
    std::string screen;
    for (const row &each : rows_) {
      std::string text = each.text;
      text.erase(text.find_last_not_of(' ') + 1);
      screen += text + "\n";
    }
    while (screen.size() >= 2 && screen.ends_with("\n\n")) {
      screen.pop_back();
    }
    return screen == "\n" ? "" : screen;
  }

private:
  struct row {
    std::string text;
    bool continues = false; // the line goes on in the next row
  };

  void next_row(bool continues) {
    rows_[row_].continues = continues;
    ++row_;
    if (row_ == rows_.size()) {
      rows_.emplace_back();
    }
    column_ = 0;
  }

  void put(char c) {
    if (column_ == columns_) {
      next_row(true);
    }
    std::string &text = rows_[row_].text;
    if (text.size() <= column_) {
      text.resize(column_ + 1, ' ');
    }
    text[column_++] = c;
  }

  void erase_row_end() {
    rows_[row_].text.resize(std::min(rows_[row_].text.size(), column_));
    rows_[row_].continues = false;
  }

  std::size_t columns_;
  std::vector<row> rows_ = std::vector<row>(1);
  std::size_t row_ = 0;
  std::size_t column_ = 0;
};

// The screen of a terminal `columns` wide after `output`, resized to `resized_columns`
// where the output reached byte `resized_at`.
std::string screen_after(const std::string &output, std::size_t columns,
                         std::size_t resized_at = std::string::npos,
                         std::size_t resized_columns = 0) {
  screen_model screen(columns);
  const std::string_view all = output;
  screen.take(all.substr(0, resized_at));
  if (resized_at < output.size()) {
    screen.resize(resized_columns);
    screen.take(all.substr(resized_at));
  }
  return screen.text();
}

// The widest stretch written between two carriage returns from `from` on.
std::size_t widest_update(const std::string &output, std::size_t from = 0) {
  std::size_t widest = 0;
  for (std::size_t at = output.find('\r', from); at != std::string::npos;) {
    const std::size_t next = output.find_first_of("\r\n", at + 1);
    widest = std::max(widest, (next == std::string::npos ? output.size() : next) - at - 1);
    at = next == std::string::npos ? next : output.find('\r', next);
  }
  return widest;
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

class ProgressTest : public testing::Test {
protected:
  void SetUp() override {
    if (const std::string missing = missing_terminal_tools(); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
    write_bytes(dir() / "image", former_);
  }
  const fs::path &dir() const { return directory_.path(); }
  run_result stamp_in_terminal(const std::vector<std::string> &options) const {
    return run_tool(dir(), {"-d", "image", "-s", version}, terminal_wrapper(options));
  }
  // Stamps "image" on an 80-column terminal from a directory on a FUSE file system of the
  // tests' own that writes `bytes_per_second`; "backup_check" then says "same" where the
  // backup holds the image as it was.
  run_result stamp_onto_slow_store(std::uint64_t bytes_per_second) const {
    write_bytes(dir() / "image.before", read_bytes(dir() / "image"));
    const std::string mount_slow_store = std::string(start_fuse_sh) + R"(
      work=$0/work fat_like=$1 rate=$2
      shift 2
      mkdir "$work" || exit 90
      start_fuse "$work" /usr/bin/python3 "$fat_like" "$work" "$rate" || exit 91
      cd "$work" || exit 92
      /usr/bin/python3 "$@"
      status=$?
      cmp -s misc_backup "$0/image.before" && echo same > "$0/backup_check"
      cd / && umount "$work" && wait
      exit $status
    )";
    return run_tool(dir(), {"-d", (dir() / "image").string(), "-s", version},
                    {"unshare", "-m", "--propagation", "private", "sh", "-c", mount_slow_store,
                     dir().string(), FUSE_FAT_LIKE, std::to_string(bytes_per_second), TERMINAL_PY,
                     "80", "--"});
  }

  scratch_directory directory_;
  const std::string former_ = device_pattern(64 << 20);
};

struct width_case {
  const char *name;
  std::size_t columns;      // as the terminal reports them; 0 where it does not tell
  std::size_t screen_width; // what the terminal really has
};

void PrintTo(const width_case &row, std::ostream *out) {
  *out << row.name;
}

class ProgressWidthTest : public ProgressTest, public testing::WithParamInterface<width_case> {};

// No update is wider than the terminal, so none wraps, and once the line is erased the
// screen holds exactly the usual lines.
TEST_P(ProgressWidthTest, LineFitsAndLeavesOnlyTheUsualLines) {
  const width_case &row = GetParam();
  const run_result result = stamp_in_terminal({std::to_string(row.columns)});
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.out.find("\rBacking up: "), std::string::npos) << result.out;
  EXPECT_LT(widest_update(result.out), row.screen_width) << result.out;
  EXPECT_EQ(screen_after(result.out, row.screen_width),
            screen_after(announced("image", version), row.screen_width));
  EXPECT_TRUE(read_bytes(dir() / "image") == stamped(former_, version));
}

const width_case width_cases[] = {
    {"eighty_columns", 80, 80},
    {"forty_columns", 40, 40},
    {"twenty_columns", 20, 20},
    {"serial_line_that_tells_no_width", 0, 80},
};
INSTANTIATE_TEST_SUITE_P(Terminals, ProgressWidthTest, testing::ValuesIn(width_cases),
                         [](const auto &row) { return std::string(row.param.name); });

// A terminal made narrower during the copy: every update after it fits the new width.
// The terminal narrows while the line shows, and re-wraps the line into two rows: the
// updates fit the new width, and the screen keeps no piece of the wide line.
class ResizeTest : public ProgressTest, public testing::WithParamInterface<std::size_t> {};

TEST_P(ResizeTest, NarrowerTerminalIsFollowedAndLeftClean) {
  const std::size_t columns = GetParam();
  const run_result result = stamp_in_terminal({"80", "--resize-to", std::to_string(columns)});
  EXPECT_EQ(result.status, 0);
  const std::smatch resized = [&] {
    std::smatch match;
    std::regex_search(result.err, match, std::regex("resized at ([0-9]+)"));
    return match;
  }();
  ASSERT_FALSE(resized.empty()) << result.err;
  const std::size_t at = std::stoul(resized[1]);
  EXPECT_GE(widest_update(result.out.substr(0, at)), columns) << result.out;
  // The update under way when the size changed may still be the wide one.
  const std::size_t next = result.out.find('\r', result.out.find('\r', at) + 1);
  EXPECT_LT(widest_update(result.out, next), columns) << result.out;
  // The usual lines, written at 80 columns, then re-wrapped by the resize.
  const std::string usual = announced("image", version) + "\r";
  EXPECT_EQ(screen_after(result.out, 80, at, columns),
            screen_after(usual, 80, usual.size() - 1, columns))
      << result.out;
}

INSTANTIATE_TEST_SUITE_P(Columns, ResizeTest, testing::Values(40, 50));

// Ctrl-S: the terminal takes no output. The line is skipped, not waited for, so the run
// ends as it would have; a run that waited would be killed at the timeout (124).
TEST_F(ProgressTest, TerminalThatStopsTakingOutputDoesNotHoldTheRun) {
  const run_result result = stamp_in_terminal({"80", "--stop-output", "--timeout", "60"});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(read_bytes(dir() / "image") == stamped(former_, version));
  EXPECT_TRUE(read_bytes(dir() / "misc_backup") == former_);
}

// Ctrl-S while the line shows, and Ctrl-Q once the run waits to erase it: the line is
// still erased, and the screen holds the usual lines alone.
TEST_F(ProgressTest, LineIsErasedAfterCtrlSAndCtrlQ) {
  const run_result result =
      stamp_in_terminal({"80", "--stop-output", "--resume-when-waiting", "--timeout", "60"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(screen_after(result.out, 80), announced("image", version)) << result.out;
}

// In the background the run draws nothing: the shell's prompt and what the person types
// stay as they are.
TEST_F(ProgressTest, BackgroundRunDrawsNothing) {
  const run_result result = stamp_in_terminal({"80", "--background"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out.find("Backing up"), std::string::npos) << result.out;
  EXPECT_EQ(screen_after(result.out, 80), announced("image", version));
}

// Ctrl-C while the line shows: the line is erased before the run ends, and the screen
// holds only the usual lines.
TEST_F(ProgressTest, InterruptErasesTheLine) {
  const run_result result = stamp_in_terminal({"80", "--interrupt"});
  EXPECT_EQ(result.status, 130);
  EXPECT_NE(result.out.find("\rBacking up: "), std::string::npos) << result.out;
  EXPECT_EQ(screen_after(result.out, 80), announced("image", version));
  EXPECT_TRUE(read_bytes(dir() / "image") == former_);
}

// The backup fills a small tmpfs half way: the message stands on a clean line.
TEST_F(ProgressTest, FailureHalfWayShowsItsMessageOnACleanLine) {
  if (const std::string missing = missing_private_mounts(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  fs::create_directory(dir() / "work");
  const std::vector<std::string> small_tmpfs = {
      "unshare",
      "-m",
      "--propagation",
      "private",
      "sh",
      "-c",
      R"(mount -t tmpfs -o size=24m tmpfs "$0" && cd "$0" && exec "$@")",
      (dir() / "work").string()};
  const run_result result =
      run_tool(dir() / "work", {"-d", (dir() / "image").string(), "-s", version},
               terminal_wrapper({"80"}, small_tmpfs));
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.out.find("\rBacking up: "), std::string::npos) << result.out;
  EXPECT_EQ(screen_after(result.out, 80),
            announced(dir() / "image", version) + "Error writing backup file.\n");
  EXPECT_TRUE(read_bytes(dir() / "image") == former_);
}

// A backup onto a slow file system (a FUSE file system of the tests' own that writes at
// 4 MiB/s): the line moves with the disk, not with the cache, and says so while the
// backup is synced.
TEST_F(ProgressTest, SlowBackupFileSystemShowsTheLineUntilTheSync) {
  if (const std::string missing = missing_fusepy_mounts(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  write_bytes(dir() / "image", former_.substr(0, 16 << 20));
  const run_result result = stamp_onto_slow_store(4 << 20);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(
      std::regex_search(result.out, std::regex(R"(\rBacking up: [0-9.]+ MiB of 16\.0 MiB)")))
      << result.out;
  EXPECT_NE(result.out.find("syncing to disk"), std::string::npos) << result.out;
  EXPECT_EQ(screen_after(result.out, 80), announced(dir() / "image", version));
  EXPECT_EQ(read_bytes(dir() / "backup_check"), "same\n");
}

// A backup onto a file system that takes 100 KiB a second: the line shows within about
// a second and moves with a true rate, never "0 B/s", since the copy's steps are bounded
// in time, not only in bytes.
TEST_F(ProgressTest, VerySlowBackupShowsARateAndMoves) {
  if (const std::string missing = missing_fusepy_mounts(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  write_bytes(dir() / "image", former_.substr(0, 600 << 10));
  const run_result result = stamp_onto_slow_store(100 << 10);
  EXPECT_EQ(result.status, 0) << result.err;
  std::set<std::string> lines;
  const std::regex moving(
      R"(\rBacking up: ([0-9.]+ KiB) of 600\.0 KiB \([0-9]+%\), [0-9.]+ KiB/s)");
  for (auto line = std::sregex_iterator(result.out.begin(), result.out.end(), moving);
       line != std::sregex_iterator(); ++line) {
    lines.insert((*line)[1]);
  }
  EXPECT_GE(lines.size(), 3U) << result.out;
  EXPECT_EQ(result.out.find(" 0 B/s"), std::string::npos) << result.out;
  EXPECT_EQ(screen_after(result.out, 80), announced(dir() / "image", version));
  EXPECT_EQ(read_bytes(dir() / "backup_check"), "same\n");
}

} // namespace
