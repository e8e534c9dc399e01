// SPDX-License-Identifier: Apache-2.0
// verstamp-restore end to end: misc_backup put back onto an image file or a loop device,
// only what differs written, another device's copy refused, a cut write-back finished.
#include "tests/tool_runner.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Stamped by the runs in this file and passed to `stamped()` and `announced()` for the expected
// bytes and messages. The script in the ext4 test spells the same string out, so a change here
// must be made there too.
const std::string version = "2.0.0-rc1";
// 262144 bytes, or 64 blocks of 4096. The offsets the tests change (5000, 70000, 200000) have to
// stay below it, and the message expected for the shorter backup spells the number out.
constexpr std::size_t device_size = 256 << 10;

// The text ends with the newline of the first error line. Callers append the closing line
// themselves, because it differs with the step that failed: opening the backup, the input or the
// output, or taking the lock.
std::string refused(const std::string &device, const std::string &why) {
  return "Error: misc_backup was not put back onto " + device + ": " + why + "\n";
}

std::string differs(const std::string &device, std::size_t bytes, std::size_t first) {
  return refused(device,
                 "they differ in " + std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes") +
                     " outside the version field, the first at byte " + std::to_string(first) +
                     ", so misc_backup may be another device's copy. Nothing was "
                     "changed; to put it back all the same, run verstamp-restore "
                     "--whole -d " +
                     device + ".") +
         "Error opening backup file.\n";
}

// `bytes` with `count` bytes from `at` on changed.
std::string changed_at(std::string bytes, std::size_t at, std::size_t count = 1) {
  // Complementing a byte can't give the same byte back, so each of the `count` bytes is sure to
  // differ from before and the expected number of differences is exact. The length stays the same.
  std::string part = bytes.substr(at, count);
  std::transform(part.begin(), part.end(), part.begin(),
                 [](char c) { return static_cast<char>(~c); });
  return bytes.replace(at, count, part);
}

// The offsets and lengths of the writes a run made, from strace's log.
std::vector<std::string> writes_in(const fs::path &log) {
  std::ifstream in(log);
  std::vector<std::string> writes;
  for (std::string line; std::getline(in, line);) {
    // The leading space matches lines that start with a process ID, as strace writes them with `-f
    // -o`.
    if (line.find(" pwrite64(") != std::string::npos) {
      // Works from the end of the line, because the data printed as the second argument may itself
      // hold commas and brackets. For `7 pwrite64(3, "..."..., 4096, 0) = 4096`, `close` is the
      // bracket before the equals sign, the inner search finds the comma before 0 and the outer
      // one the comma before 4096, which leaves "4096, 0": the length, then the offset.
      const std::size_t close = line.rfind(')');
      const std::size_t comma = line.rfind(", ", line.rfind(", ", close) - 1);
      writes.push_back(line.substr(comma + 2, close - comma - 2));
    }
  }
  return writes;
}

// `command -v` is built into the shell and exits with 0 only if it finds the name, so strace
// itself isn't run.
bool has_strace() {
  return std::system("command -v strace >/dev/null") == 0;
}

// Each test gets its own fixture object, and with it its own scratch directory, so files left by
// one test can't reach another. The runs are given that directory, which is why the tests can name
// the device by the relative path "device" and expect that very name in the messages.
class RestoreTest : public testing::Test {
protected:
  fs::path path(const char *name) const { return directory_.path() / name; }
  // `wrapper` is a command put in front of the restore, such as strace or an `unshare` that mounts
  // something first. Empty, it runs the restore directly.
  run_result restore(const std::vector<std::string> &args = {"-d", "device"},
                     const std::vector<std::string> &wrapper = {}) const {
    return run_restore(directory_.path(), args, wrapper);
  }
  // A restore under strace, its writes noted in "writes.log" (removed again).
  run_result traced_restore(std::vector<std::string> &writes,
                            const std::vector<std::string> &args = {"-d", "device"}) const {
    // The log lies in the scratch directory, so it has to be gone before a test compares the
    // directory's entries with the exact set it expects. It is read first, then removed.
    const fs::path log = directory_.path() / "writes.log";
    const run_result result =
        restore(args, under_strace({"-f", "-o", log.string(), "-e", "trace=pwrite64"}));
    writes = writes_in(log);
    fs::remove(log);
    return result;
  }
  // Leaves both a stamped device and the misc_backup that the stamp made of its former bytes. A
  // failed assertion here returns from this helper only; the calling test goes on, already marked
  // as failed.
  void stamp() const {
    const run_result result = run_tool(directory_.path(), {"-d", "device", "-s", version});
    ASSERT_EQ(result.status, 0) << result.err;
  }

  scratch_directory directory_;
  // The bytes the device holds before a stamp, and so what misc_backup should hold and a restore
  // should bring back.
  const std::string former_ = device_pattern(device_size);
};

// Expected at the start of stderr even when a restore succeeds, so a good run is checked against
// exactly this line rather than an empty string.
const std::string announced_device = "Device specified is: device\n";

// The tests that count a run's writes, which strace shows.
class CountedRestoreTest : public RestoreTest {
protected:
  // A skip in `SetUp` keeps the test body from running, so the tests below can use
  // `traced_restore` without checking for strace again.
  void SetUp() override {
    if (!has_strace()) {
      GTEST_SKIP() << "no strace on this machine to count the writes";
    }
  }
};

TEST_F(CountedRestoreTest, StampIsUndoneByWritingTheFieldsBlockAlone) {
  write_bytes(path("device"), former_);
  // The test writes no misc_backup of its own: the one compared at the end comes from this stamp.
  stamp();
  std::vector<std::string> writes;
  const run_result result = traced_restore(writes);
  EXPECT_EQ(result.out, "misc_backup is back on device.\n");
  EXPECT_EQ(result.err, announced_device);
  EXPECT_EQ(result.status, 0);
  // One write of 4096 bytes at offset 0, the block the version field lies in. The exact comparison
  // also rules out a write for a record, which a restore of several blocks does make. The contents
  // are compared inside `EXPECT_TRUE`, so a mismatch doesn't print 256 KiB of bytes.
  EXPECT_EQ(writes, (std::vector<std::string>{"4096, 0"}));
  EXPECT_TRUE(read_bytes(path("device")) == former_);
  EXPECT_TRUE(read_bytes(path("misc_backup")) == former_);
  EXPECT_EQ(entries(directory_.path()), (std::set<std::string>{"device", "misc_backup"}));
}

TEST_F(CountedRestoreTest, DeviceThatHoldsTheBackupIsNotWritten) {
  write_bytes(path("device"), former_);
  write_bytes(path("misc_backup"), former_);
  std::vector<std::string> writes;
  const run_result result = traced_restore(writes);
  EXPECT_EQ(result.out, "device holds misc_backup already; nothing was written.\n");
  EXPECT_EQ(result.err, announced_device);
  EXPECT_EQ(result.status, 0);
  // Equal contents alone would not prove this, since rewriting the same bytes leaves them equal
  // too; the empty log does.
  EXPECT_TRUE(writes.empty());
  EXPECT_TRUE(read_bytes(path("device")) == former_);
}

// Another board's copy differs outside the field: refused untouched, then put back with
// --whole, where only the blocks that differ are written.
TEST_F(CountedRestoreTest, AnotherDevicesCopyIsRefusedUnlessWhole) {
  // Bytes 5000 to 5002 lie in the block at 4096 and byte 200000 in the one at 196608 (48 * 4096).
  // That makes 4 differing bytes with the first at 5000 for the refusal, and two block writes for
  // the restore with --whole.
  const std::string other = changed_at(changed_at(former_, 5000, 3), 200000);
  write_bytes(path("device"), other);
  write_bytes(path("misc_backup"), former_);
  const run_result refusal = restore();
  EXPECT_EQ(refusal.out, "");
  EXPECT_EQ(refusal.err, announced_device + differs("device", 4, 5000));
  EXPECT_EQ(refusal.status, 255);
  EXPECT_TRUE(read_bytes(path("device")) == other);

  std::vector<std::string> writes;
  const run_result result = traced_restore(writes, {"--whole", "-d", "device"});
  EXPECT_EQ(result.out, "misc_backup is back on device.\n");
  EXPECT_EQ(result.err, announced_device);
  EXPECT_EQ(result.status, 0);
  // The record of the write, then the two blocks that differ.
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[1], "4096, 4096");
  EXPECT_EQ(writes[2], "4096, 196608");
  EXPECT_TRUE(read_bytes(path("device")) == former_);
  EXPECT_EQ(entries(directory_.path()), (std::set<std::string>{"device", "misc_backup"}));
}

// One way to make a restore refuse. `setup` runs after the device has been written and before the
// restore, so it can add a misc_backup of some kind or move the device away.
struct refusal_case {
  const char *name;
  std::function<void(const fs::path &)> setup; // the directory
  std::vector<std::string> args;
  std::string err; // after the device line
  int status;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it, a
// failure would show the raw bytes of the struct.
void PrintTo(const refusal_case &row, std::ostream *out) {
  *out << row.name;
}

class RestoreRefusalTest : public RestoreTest, public testing::WithParamInterface<refusal_case> {};

// Nothing is put back, the device and misc_backup stay as they were, and the first line
// names the device.
TEST_P(RestoreRefusalTest, LeavesEverythingAsItWas) {
  const refusal_case &row = GetParam();
  // The device starts out stamped, not with its former bytes, so a restore that went ahead by
  // mistake would change it and be noticed.
  write_bytes(path("device"), stamped(former_, version));
  row.setup(directory_.path());
  // Some rows have no misc_backup and one makes it a directory, and neither can be read as a file.
  // The empty string then means there is no backup to compare after the run.
  const std::string backup =
      fs::is_regular_file(path("misc_backup")) ? read_bytes(path("misc_backup")) : "";
  const run_result result = restore(row.args);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, announced_device + row.err);
  EXPECT_EQ(result.status, row.status);
  // The row with the missing device renames it to "elsewhere", so its bytes are checked there.
  const fs::path device = fs::exists(path("device")) ? path("device") : path("elsewhere");
  EXPECT_TRUE(read_bytes(device) == stamped(former_, version));
  if (!backup.empty()) {
    EXPECT_TRUE(read_bytes(path("misc_backup")) == backup);
  }
}

const refusal_case refusal_cases[] = {
    {"no_backup",
     [](const fs::path &) {},
     {"-d", "device"},
     refused("device", "there is no misc_backup file in this directory that can be read. Nothing "
                       "was changed; run verstamp-restore in the directory that holds the "
                       "device's misc_backup.") +
         "Error opening backup file.\n",
     255},
    {"backup_is_a_directory",
     [](const fs::path &dir) { fs::create_directory(dir / "misc_backup"); },
     {"-d", "device"},
     refused("device", "there is no misc_backup file in this directory that can be read. Nothing "
                       "was changed; run verstamp-restore in the directory that holds the "
                       "device's misc_backup.") +
         "Error opening backup file.\n",
     255},
    {"shorter_backup",
     [](const fs::path &dir) { write_bytes(dir / "misc_backup", device_pattern(4096)); },
     {"--whole", "-d", "device"},
     refused("device", "misc_backup holds 4096 bytes and the device 262144, so it is another "
                       "device's copy. Nothing was changed.") +
         "Error opening backup file.\n",
     255},
    {"backup_is_the_device",
     [](const fs::path &dir) { fs::create_hard_link(dir / "device", dir / "misc_backup"); },
     {"-d", "device"},
     refused("device", "misc_backup is this device itself (another name or link of it, or the "
                       "file behind it). Nothing was changed; run verstamp-restore in the "
                       "directory that holds the device's misc_backup.") +
         "Error: device and backup file are the same file.\n",
     1},
    {"one_byte_outside_the_field",
     [](const fs::path &dir) {
       write_bytes(dir / "misc_backup", changed_at(read_bytes(dir / "device"), 9000));
     },
     {"-d", "device"},
     differs("device", 1, 9000),
     255},
    {"device_missing",
     [](const fs::path &dir) {
       // A backup of the full size rules out the refusals for a missing or shorter misc_backup,
       // which leaves the missing device as the reason.
       write_bytes(dir / "misc_backup", device_pattern(device_size));
       fs::rename(dir / "device", dir / "elsewhere");
     },
     {"-d", "device"},
     refused("device", "it does not exist. Nothing was changed; check the path, then run "
                       "verstamp-restore again.") +
         "Error opening input file.\n",
     1 + 254},
};
// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Cases, RestoreRefusalTest, testing::ValuesIn(refusal_cases),
                         [](const auto &row) { return std::string(row.param.name); });

// A stamp holding the device, from another directory, keeps the restore out.
TEST_F(RestoreTest, DeviceHeldByAStampIsRefused) {
  write_bytes(path("device"), stamped(former_, version));
  write_bytes(path("misc_backup"), former_);
  // `flock` belongs to the open file description, so the test's own lock conflicts with the one
  // the restore asks for through its own open. O_CLOEXEC keeps the descriptor from being passed on
  // to the program that is started, and LOCK_EX works on a read-only descriptor.
  const int held = open(path("device").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  const run_result result = restore();
  // Closing the descriptor gives up the lock, so this must come after the run has ended.
  close(held);
  EXPECT_EQ(result.err, announced_device +
                            refused("device", "another run holds it. Nothing was changed; let "
                                              "that run end, then run verstamp-restore again.") +
                            "Error: another run is stamping this device.\n");
  // A held device ends with 1, unlike the 255 of the refusals in the table above.
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(read_bytes(path("device")) == stamped(former_, version));
}

// A restore of another device's copy, cut between its two blocks: the record tells the
// next run, which finishes the job, whether a restore or a stamp.
class CutRestoreTest : public RestoreTest {
protected:
  // The fixture needs strace even where no writes are counted, because strace is what delivers the
  // signal.
  void SetUp() override {
    if (!has_strace()) {
      GTEST_SKIP() << "no strace on this machine to cut the run";
    }
    write_bytes(path("device"), other_);
    write_bytes(path("misc_backup"), former_);
  }
  // Runs a whole restore that `signal` meets at its third write (the record's is the
  // first): before the second block.
  run_result restore_met_by(const std::string &signal) const {
    return restore({"--whole", "-d", "device"},
                   under_strace({"-f", "-o", "/dev/null", "-e", "trace=pwrite64", "-e",
                                 "inject=pwrite64:signal=" + signal + ":when=3"}));
  }

  // One byte in each of two blocks, both outside the version field: the least that gives a restore
  // a point between two block writes to be cut at. The base class is constructed first, so
  // `former_` is ready here.
  const std::string other_ = changed_at(changed_at(former_, 5000), 200000);
};

TEST_F(CutRestoreTest, IsFinishedByTheNextRestore) {
  const run_result cut = restore_met_by("KILL");
  EXPECT_EQ(cut.status, 128 + SIGKILL);
  // Proves where the cut fell: byte 5000 is back and byte 200000 still differs.
  EXPECT_TRUE(read_bytes(path("device")) == changed_at(former_, 200000));
  EXPECT_TRUE(fs::exists(path(".misc_backup.pending")));
  // Runs without --whole, though byte 200000 still differs outside the version field. Such a
  // device is refused when no record is there; here the record left by the cut run lets the
  // restore go on.
  const run_result result = restore();
  EXPECT_EQ(result.out, "misc_backup is back on device.\n");
  EXPECT_EQ(result.err, announced_device);
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(read_bytes(path("device")) == former_);
  EXPECT_EQ(entries(directory_.path()), (std::set<std::string>{"device", "misc_backup"}));
}

TEST_F(CutRestoreTest, IsFinishedByTheNextStampFromTheBackup) {
  restore_met_by("KILL");
  const run_result result = run_tool(directory_.path(), {"-d", "device", "-s", version});
  EXPECT_EQ(result.err, announced("device", version));
  EXPECT_EQ(result.status, 0);
  // The stamp must go onto the finished device: `stamped(former_)` shows that the second block was
  // put back as well. misc_backup must still hold the former bytes, not a new copy of the
  // half-restored device.
  EXPECT_TRUE(read_bytes(path("device")) == stamped(former_, version));
  EXPECT_TRUE(read_bytes(path("misc_backup")) == former_);
  EXPECT_EQ(entries(directory_.path()), (std::set<std::string>{"device", "misc_backup"}));
}

// A restore killed as it puts its record in place leaves the record's text under a hidden
// name; the next restore removes it.
TEST_F(CutRestoreTest, LeftoverOfARestoreKilledAtItsRecordIsSwept) {
  const run_result cut =
      restore({"--whole", "-d", "device"},
              under_strace({"-f", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2", "-e",
                            "inject=rename,renameat,renameat2:signal=KILL"}));
  EXPECT_EQ(cut.status, 128 + SIGKILL);
  EXPECT_TRUE(read_bytes(path("device")) == other_);
  std::set<std::string> left = entries(directory_.path());
  ASSERT_EQ(left.size(), 3u);
  left.erase("device");
  left.erase("misc_backup");
  EXPECT_EQ(left.begin()->substr(0, 13), ".misc_backup.");
  const run_result result = restore({"--whole", "-d", "device"});
  EXPECT_EQ(result.out, "misc_backup is back on device.\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(read_bytes(path("device")) == former_);
  EXPECT_EQ(entries(directory_.path()), (std::set<std::string>{"device", "misc_backup"}));
}

// Ctrl-C while the device is half put back waits until it is whole and read back; the
// record then left tells the next run, which finds the job done.
TEST_F(CutRestoreTest, InterruptWaitsUntilTheDeviceIsWhole) {
  const run_result result = restore_met_by("INT");
  EXPECT_EQ(result.status, 128 + SIGINT);
  EXPECT_TRUE(read_bytes(path("device")) == former_);
  std::vector<std::string> writes;
  const run_result again = traced_restore(writes);
  EXPECT_EQ(again.status, 0);
  // The device is whole already, so the second run has nothing to write, yet it still removes the
  // record, as the directory's entries show.
  EXPECT_TRUE(writes.empty());
  EXPECT_EQ(entries(directory_.path()), (std::set<std::string>{"device", "misc_backup"}));
}

// Board A's whole restore, cut at each of its writes, and then another board at the
// node: one that differs from A inside a unit the record lists, between two of them, or
// only in its field. Each program refuses it untouched; board A itself is finished.
enum class next_program { restore, restore_whole, stamp };

struct cut_board_case {
  const char *name;
  int cut_at_write;                                 // the record's write is the first
  std::string (*other_board)(const std::string &a); // none: board A is back
  next_program next;
};

void PrintTo(const cut_board_case &row, std::ostream *out) {
  *out << row.name;
}

class BoardARestoreTest : public RestoreTest {
protected:
  void SetUp() override {
    if (!has_strace()) {
      GTEST_SKIP() << "no strace on this machine to cut the run";
    }
  }
  // Board A differs from the backup at byte 20000 and at byte 200000, and in its field
  // but for the board with its own: three blocks, none beside another, so three writes.
  const std::string board_a_own_field_ = changed_at(changed_at(former_, 20000), 200000);
  const std::string board_a_ = stamped(board_a_own_field_, "A-VERSION-1.0");
};

class CutRestoreOfABoardTest : public BoardARestoreTest,
                               public testing::WithParamInterface<cut_board_case> {};

TEST_P(CutRestoreOfABoardTest, FinishesOnlyTheBoardThatWasCut) {
  const cut_board_case &row = GetParam();
  write_bytes(path("device"), board_a_);
  write_bytes(path("misc_backup"), former_);
  const run_result cut = restore(
      {"--whole", "-d", "device"},
      under_strace({"-f", "-o", "/dev/null", "-e", "trace=pwrite64", "-e",
                    "inject=pwrite64:signal=KILL:when=" + std::to_string(row.cut_at_write)}));
  ASSERT_EQ(cut.status, 128 + SIGKILL);
  const std::string record = read_bytes(path(".misc_backup.pending"));
  ASSERT_NE(record.find("\nchange: bytes 0 to 4095, former xxh64 "), std::string::npos) << record;
  EXPECT_EQ(record.find("anything"), std::string::npos);
  if (row.other_board != nullptr) {
    write_bytes(path("device"), row.other_board(board_a_));
  }
  const std::string at_the_node = read_bytes(path("device"));
  const run_result result = row.next == next_program::stamp
                                ? run_tool(directory_.path(), {"-d", "device", "-s", version})
                                : restore(row.next == next_program::restore_whole
                                              ? std::vector<std::string>{"--whole", "-d", "device"}
                                              : std::vector<std::string>{"-d", "device"});
  const std::string first =
      row.next == next_program::stamp ? announced("device", version) : announced_device;
  if (row.other_board == nullptr) {
    EXPECT_EQ(result.err, first);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(read_bytes(path("device")) ==
                (row.next == next_program::stamp ? stamped(former_, version) : former_));
    EXPECT_EQ(entries(directory_.path()), (std::set<std::string>{"device", "misc_backup"}));
    return;
  }
  const std::string not_recorded =
      row.next == next_program::stamp
          ? ""
          : refused("device", "the unfinished write-back recorded in this directory was not "
                              "onto this device, or the device or misc_backup changed since.");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, first + not_recorded + unfinished_restore_naming("device"));
  EXPECT_EQ(result.status, 255);
  EXPECT_TRUE(read_bytes(path("device")) == at_the_node);
  EXPECT_TRUE(read_bytes(path("misc_backup")) == former_);
  EXPECT_EQ(read_bytes(path(".misc_backup.pending")), record);
}

std::string differs_inside_a_unit(const std::string &a) {
  return changed_at(a, 20004);
}
std::string differs_between_units(const std::string &a) {
  return changed_at(a, 100000);
}
std::string differs_in_the_field(const std::string &a) {
  return stamped(a, "BOARDB-VER-07");
}

const cut_board_case cut_board_cases[] = {
    {"before_any_block_then_restore", 2, nullptr, next_program::restore},
    {"after_one_block_then_stamp", 3, nullptr, next_program::stamp},
    {"after_two_blocks_then_whole_restore", 4, nullptr, next_program::restore_whole},
    {"inside_a_unit_to_restore", 3, differs_inside_a_unit, next_program::restore},
    {"inside_a_unit_to_whole_restore", 2, differs_inside_a_unit, next_program::restore_whole},
    {"inside_a_unit_to_stamp", 4, differs_inside_a_unit, next_program::stamp},
    {"between_units_to_restore", 2, differs_between_units, next_program::restore},
    {"between_units_to_whole_restore", 4, differs_between_units, next_program::restore_whole},
    {"between_units_to_stamp", 3, differs_between_units, next_program::stamp},
    {"in_the_field_to_restore", 4, differs_in_the_field, next_program::restore},
    {"in_the_field_to_whole_restore", 3, differs_in_the_field, next_program::restore_whole},
    {"in_the_field_to_stamp", 2, differs_in_the_field, next_program::stamp},
};
INSTANTIATE_TEST_SUITE_P(Boards, CutRestoreOfABoardTest, testing::ValuesIn(cut_board_cases),
                         [](const auto &row) { return std::string(row.param.name); });

// A stamp that finishes a cut whole restore, cut in turn: before its first write onto
// the device, or after it, where block 0 holds the stamp's field. Board A's field differs
// from the backup's, so the restore lists block 0, or it does not. Each program then
// finishes the job, whichever version the stamp writes.
struct cut_finishing_stamp_case {
  const char *name;
  bool field_differs;
  int cut_at_write; // the record's write is the first
  next_program next;
  const char *next_version;
};

void PrintTo(const cut_finishing_stamp_case &row, std::ostream *out) {
  *out << row.name;
}

class CutFinishingStampTest : public BoardARestoreTest,
                              public testing::WithParamInterface<cut_finishing_stamp_case> {};

TEST_P(CutFinishingStampTest, IsFinishedByEitherProgram) {
  const cut_finishing_stamp_case &row = GetParam();
  write_bytes(path("device"), row.field_differs ? board_a_ : board_a_own_field_);
  write_bytes(path("misc_backup"), former_);
  const auto cut_at = [](int write) {
    return under_strace({"-f", "-o", "/dev/null", "-e", "trace=pwrite64", "-e",
                         "inject=pwrite64:signal=KILL:when=" + std::to_string(write)});
  };
  ASSERT_EQ(restore({"--whole", "-d", "device"}, cut_at(3)).status, 128 + SIGKILL);
  ASSERT_EQ(
      run_tool(directory_.path(), {"-d", "device", "-s", "2.0.0-rc1"}, cut_at(row.cut_at_write))
          .status,
      128 + SIGKILL);
  const bool stamp = row.next == next_program::stamp;
  const run_result result =
      stamp ? run_tool(directory_.path(), {"-d", "device", "-s", row.next_version}) : restore();
  EXPECT_EQ(result.err, stamp ? announced("device", row.next_version) : announced_device);
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(read_bytes(path("device")) == (stamp ? stamped(former_, row.next_version) : former_));
  EXPECT_TRUE(read_bytes(path("misc_backup")) == former_);
  EXPECT_EQ(entries(directory_.path()), (std::set<std::string>{"device", "misc_backup"}));
}

const cut_finishing_stamp_case cut_finishing_stamp_cases[] = {
    {"before_its_first_write_then_restore", true, 2, next_program::restore, ""},
    {"after_its_first_write_then_restore", true, 3, next_program::restore, ""},
    {"after_its_first_write_then_the_same_stamp", true, 3, next_program::stamp, "2.0.0-rc1"},
    {"after_its_first_write_then_another_stamp", true, 3, next_program::stamp, "3.0.0-rc1"},
    {"unlisted_field_then_restore", false, 3, next_program::restore, ""},
    {"unlisted_field_then_another_stamp", false, 3, next_program::stamp, "3.0.0-rc1"},
};
INSTANTIATE_TEST_SUITE_P(Cuts, CutFinishingStampTest, testing::ValuesIn(cut_finishing_stamp_cases),
                         [](const auto &row) { return std::string(row.param.name); });

// A whole restore cut at its second device write, then a run that finishes it meets a
// failing read: of misc_backup, of the device, or of the record, as it is first read or
// as its units are read again to check the device. A read error, nothing changed, the
// record kept: never a claim that the device or the copy is another's.
struct failed_finishing_read_case {
  const char *name;
  const char *file; // the one whose read fails
  int read;         // which of its reads, from 1
  const char *message;
  bool by_the_stamp;
};

void PrintTo(const failed_finishing_read_case &row, std::ostream *out) {
  *out << row.name;
}

class FailedReadFinishingACutRestoreTest
    : public BoardARestoreTest,
      public testing::WithParamInterface<failed_finishing_read_case> {};

TEST_P(FailedReadFinishingACutRestoreTest, IsAReadErrorAndKeepsTheRecord) {
  const failed_finishing_read_case &row = GetParam();
  write_bytes(path("device"), board_a_);
  write_bytes(path("misc_backup"), former_);
  ASSERT_EQ(restore({"--whole", "-d", "device"},
                    under_strace({"-f", "-o", "/dev/null", "-e", "trace=pwrite64", "-e",
                                  "inject=pwrite64:signal=KILL:when=3"}))
                .status,
            128 + SIGKILL);
  const std::string record = read_bytes(path(".misc_backup.pending"));
  const std::string device = read_bytes(path("device"));
  const std::vector<std::string> failing =
      under_strace({"-o", "/dev/null", "-P", path(row.file), "-e", "trace=pread64,read", "-e",
                    "inject=pread64,read:error=EIO:when=" + std::to_string(row.read)});
  const run_result result =
      row.by_the_stamp ? run_tool(directory_.path(), {"-d", "device", "-s", version}, failing)
                       : restore({"-d", "device"}, failing);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            (row.by_the_stamp ? announced("device", version) : announced_device) + row.message);
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(read_bytes(path("device")) == device);
  EXPECT_TRUE(read_bytes(path("misc_backup")) == former_);
  EXPECT_EQ(read_bytes(path(".misc_backup.pending")), record);
}

// The record is read through twice as it is looked up (its lines, then its units), three
// reads each (its bytes, the end found by the read after them, then once more); the
// check reads its units a third time.
const failed_finishing_read_case failed_finishing_read_cases[] = {
    {"copy_by_the_restore", "misc_backup", 1, "Error reading backup file.\n", false},
    {"copy_by_the_stamp", "misc_backup", 1, "Error reading backup file.\n", true},
    {"device_by_the_restore", "device", 1, "Error reading input file.\n", false},
    {"device_by_the_stamp", "device", 1, "Error reading input file.\n", true},
    {"record_looked_up_by_the_restore", ".misc_backup.pending", 1, "Error reading backup file.\n",
     false},
    {"record_units_looked_up_by_the_stamp", ".misc_backup.pending", 4,
     "Error reading backup file.\n", true},
    {"record_units_checked_by_the_restore", ".misc_backup.pending", 7,
     "Error reading backup file.\n", false},
    {"record_units_checked_by_the_stamp", ".misc_backup.pending", 7, "Error reading backup file.\n",
     true},
};
INSTANTIATE_TEST_SUITE_P(Reads, FailedReadFinishingACutRestoreTest,
                         testing::ValuesIn(failed_finishing_read_cases),
                         [](const auto &row) { return std::string(row.param.name); });

// A restore's record of an earlier release let its range hold anything: it tells no
// board from another, so it fits none.
TEST_F(CutRestoreTest, RecordThatLetsARangeHoldAnythingFitsNoBoard) {
  restore_met_by("KILL");
  std::string record = read_bytes(path(".misc_backup.pending"));
  const std::size_t first_change = record.find("\nchange: ") + 1;
  ASSERT_NE(first_change, 0u);
  const std::size_t after = record.find("written by: verstamp-restore\n");
  record.replace(first_change, after + 29 - first_change, "in that range: anything\n");
  write_bytes(path(".misc_backup.pending"), record);
  const std::string at_the_node = read_bytes(path("device"));
  const run_result result = restore();
  EXPECT_EQ(result.err, announced_device +
                            refused("device", "the unfinished write-back recorded in this "
                                              "directory was not onto this device, or the "
                                              "device or misc_backup changed since.") +
                            unfinished_restore_naming("device"));
  EXPECT_EQ(result.status, 255);
  EXPECT_TRUE(read_bytes(path("device")) == at_the_node);
}

class LoopRestoreTest : public RestoreTest {
protected:
  void SetUp() override {
    // The helper returns the reason why loop devices can't be used, or an empty string if they
    // can, and the reason becomes the skip message.
    if (const std::string missing = missing_loop_devices(); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
  }
};

// On a block device too, only the field's block is written to undo a stamp, and another
// device's copy goes back only with --whole.
TEST_F(LoopRestoreTest, StampIsUndoneAndAnotherCopyPutBackWhole) {
  // Checked here and not in `SetUp`, because the read-only test of this fixture does not need
  // strace.
  if (!has_strace()) {
    GTEST_SKIP() << "no strace on this machine to count the writes";
  }
  write_bytes(path("disk"), former_);
  const loop_device loop(path("disk"), false);
  ASSERT_EQ(run_tool(directory_.path(), {"-d", loop.path(), "-s", version}).status, 0);
  std::vector<std::string> writes;
  run_result result = traced_restore(writes, {"-d", loop.path()});
  EXPECT_EQ(result.out, "misc_backup is back on " + loop.path() + ".\n");
  EXPECT_EQ(result.err, "Device specified is: " + loop.path() + "\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(writes, (std::vector<std::string>{"4096, 0"}));
  // Reads the backing file rather than the loop device, so this checks that the bytes arrived in
  // the image underneath.
  EXPECT_TRUE(read_bytes(path("disk")) == former_);

  // Two bytes at 70000, outside the version field, written through the loop device. misc_backup is
  // still the one the stamp above made, so the refusal has to report 2 bytes with the first at
  // 70000.
  const std::string other = changed_at(former_, 70000, 2);
  write_bytes(loop.path(), other);
  result = restore({"-d", loop.path()});
  EXPECT_EQ(result.err,
            "Device specified is: " + loop.path() + "\n" + differs(loop.path(), 2, 70000));
  EXPECT_EQ(result.status, 255);
  EXPECT_TRUE(read_bytes(path("disk")) == other);
  result = restore({"--whole", "-d", loop.path()});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(read_bytes(path("disk")) == former_);
}

// A size that cannot be read is no size: the restore ends with a read error rather than
// calling misc_backup another device's copy.
TEST_F(LoopRestoreTest, SizeThatCannotBeReadIsAReadError) {
  if (!has_strace()) {
    GTEST_SKIP() << "no strace on this machine to fail the size query";
  }
  write_bytes(path("disk"), stamped(former_, version));
  write_bytes(path("misc_backup"), former_);
  const loop_device loop(path("disk"), false);
  // The device's second request is its size; the first asks whether it is a loop.
  const run_result result = restore(
      {"-d", loop.path()}, under_strace({"-o", "/dev/null", "-P", loop.path(), "-e", "trace=ioctl",
                                         "-e", "inject=ioctl:error=EIO:when=2"}));
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Device specified is: " + loop.path() + "\nError reading input file.\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(read_bytes(path("disk")) == stamped(former_, version));
}

TEST_F(LoopRestoreTest, ReadOnlyDeviceIsRefused) {
  // The stamped image differs from misc_backup, so the restore has something to write and meets
  // the read-only device. A device equal to its backup would need no write.
  write_bytes(path("disk"), stamped(former_, version));
  write_bytes(path("misc_backup"), former_);
  const loop_device loop(path("disk"), true);
  const run_result result = restore({"-d", loop.path()});
  EXPECT_EQ(result.err, "Device specified is: " + loop.path() + "\n" +
                            refused(loop.path(), "it cannot be written: it is read-only, a bad "
                                                 "erase block or a busy volume would have to be "
                                                 "written, or it is no longer the device that "
                                                 "was read. Nothing was changed.") +
                            "Error opening output file.\n");
  EXPECT_EQ(result.status, 255);
  EXPECT_TRUE(read_bytes(path("disk")) == stamped(former_, version));
}

// Writing under a mounted file system would corrupt what it keeps in memory; an image on
// ext4 keeps its holes.
class MountedRestoreTest : public RestoreTest {
protected:
  void SetUp() override {
    // Both checks run before the loop starts, and the first one that gives a reason skips the
    // test.
    for (const std::string &missing : {missing_private_mounts(), missing_loop_devices()}) {
      if (!missing.empty()) {
        GTEST_SKIP() << missing;
      }
    }
    if (std::system("command -v mkfs.ext4 >/dev/null") != 0) {
      GTEST_SKIP() << "no mkfs.ext4 on this machine";
    }
    fs::create_directory(path("mnt"));
  }
};

TEST_F(MountedRestoreTest, MountedDeviceIsRefused) {
  shell("truncate -s 8M " + path("disk").string() + " && mkfs.ext4 -q -F " + path("disk").string());
  const loop_device loop(path("disk"), false);
  // The backup is an exact copy of the image, so its size matches and the refusal has to come from
  // the mount.
  write_bytes(path("misc_backup"), read_bytes(path("disk")));
  // The inner shell gets the device as `$1` and the mount point as `$2`, mounts, drops both with
  // `shift 2` and replaces itself with the restore that follows. The mount exists only in the
  // private namespace of `unshare`, so it is gone once the run ends. If mounting fails, `&&` keeps
  // the restore from starting.
  const run_result result =
      restore({"-d", loop.path()}, {"unshare", "-m", "--propagation", "private", "sh", "-c",
                                    "mount \"$1\" \"$2\" && shift 2 && exec \"$@\"", "sh",
                                    loop.path(), path("mnt").string()});
  EXPECT_EQ(result.err, "Device specified is: " + loop.path() + "\n" +
                            refused(loop.path(), "it cannot be opened, or it is in use (mounted, "
                                                 "swapped on, held by another driver, or under "
                                                 "an attached UBI device). Nothing was changed; "
                                                 "free it, then run verstamp-restore again.") +
                            "Error opening input file.\n");
  EXPECT_EQ(result.status, 255);
}

TEST_F(MountedRestoreTest, SparseImageOnExt4KeepsItsHoles) {
  // A command of more than one word means something has to be put in front of the tool, while the
  // script calls the binary by its path.
  if (tool_command({}).size() > 1) {
    GTEST_SKIP() << "the tool runs under an emulator, which the script does not start";
  }
  const std::string tool = (built_tool().parent_path() / "verstamp").string();
  // The image is 32 MiB with 8 KiB of random data at 0 and again at 1 MiB (`seek=2048` in dd's
  // 512-byte blocks); the rest is holes. `sync` comes before the first `stat`, as ext4 may put off
  // allocating blocks. After a stamp and a restore, `cmp` checks the contents and the second
  // `stat` the allocation: a run that wrote zeros into the holes would pass the first and raise
  // the second.
  const std::string out = shell(
      "cd " + path("").string() +
      " && truncate -s 64M fs.img && mkfs.ext4 -q -F fs.img && "
      "unshare -m --propagation private sh -ec '"
      "mount -o loop fs.img mnt && cd mnt && truncate -s 32M image && "
      "head -c 8192 /dev/urandom | dd of=image conv=notrunc status=none && "
      "head -c 8192 /dev/urandom | dd of=image seek=2048 conv=notrunc status=none && "
      "cp image former && sync && before=$(stat -c %b image) && "
      "\"$1\" -d image -s 2.0.0-rc1 2>/dev/null && \"$1\"-restore -d image >/dev/null 2>&1 && "
      "cmp image former && echo \"blocks $before $(stat -c %b image)\"' sh " +
      tool);
  // The steps are chained with `&&`, so the "blocks" line appears only if they succeeded, `cmp`
  // included. Its absence fails the test with the script's output as the message; the 7 skipped
  // below is the length of "blocks ".
  const std::size_t at = out.find("blocks ");
  ASSERT_NE(at, std::string::npos) << out;
  std::istringstream numbers(out.substr(at + 7));
  std::size_t before = 0;
  std::size_t after = 0;
  numbers >> before >> after;
  EXPECT_EQ(before, after);
}

// Nothing to put a backup onto: the refusal says so, not that something is to be freed.
TEST_F(RestoreTest, NoDeviceToPutABackupOntoIsSaidSo) {
  write_bytes(path("misc_backup"), former_);
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  fs::create_directory(path("folder"));
  for (const std::string device : {"/dev/zero", "fifo", "folder"}) {
    const run_result result = restore({"-d", device});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Device specified is: " + device + "\n" +
                              refused(device, "it is not a device to put a backup onto: only an "
                                              "image file, a block device, raw flash or a UBI "
                                              "volume is. Nothing was changed.") +
                              "Error opening input file.\n")
        << device;
    EXPECT_EQ(result.status, 255);
  }
  EXPECT_TRUE(read_bytes(path("misc_backup")) == former_);
}

TEST_F(RestoreTest, CommandLineWithoutADeviceShowsTheUsage) {
  const std::string usage =
      "verstamp-restore usage:\n"
      "verstamp-restore [-h|--help] [-v|--version] [--whole] [--trust-backup] -d|--device "
      "<DEVICE>\n"
      "\t-h | --help: display this message\n"
      "\t-v | --version: display program version\n"
      "\t-d | --device <DEVICE>: device onto which to put misc_backup of this directory back\n"
      "\t--whole: put it back even where the device differs from it outside the version field\n"
      "\t--trust-backup: take misc_backup and its record though no seal of this station's "
      "shows them to be this device's\n";
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{}, {"--whole"}, {"device"}, {"-d", "device", "other"}, {"-h"}}) {
    const run_result result = restore(args);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, usage);
    EXPECT_EQ(result.status, 1);
  }
  const run_result version_run = restore({"--version"});
  EXPECT_EQ(version_run.out, "verstamp-restore version: " VERSTAMP_VERSION "\n");
  EXPECT_EQ(version_run.status, 0);
}

} // namespace
