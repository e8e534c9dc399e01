// SPDX-License-Identifier: Apache-2.0
// Failures end to end, each produced by a real fault: the message, the status, and
// what the device and "misc_backup" hold afterwards.
#include "tests/tool_runner.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string version = "1.2.3.4";
const std::vector<std::string> unprivileged = {"setpriv", "--reuid=65534", "--regid=65534",
                                               "--clear-groups"};

class FailureTest : public testing::Test {
protected:
  FailureTest() : former_(device_pattern(64 << 10)) {}

  const fs::path &dir() const { return directory_.path(); }
  fs::path device() const { return dir() / "device"; }
  void make_device() { write_bytes(device(), former_); }
  run_result stamp(const std::string &device_path) const {
    return run_tool(dir(), {"-d", device_path, "-s", version});
  }
  // As user 65534, with a copy of the tool that this user can reach wherever the build
  // tree lies.
  run_result stamp_unprivileged(const std::string &device_path) const {
    return run_tool(dir(), {"-d", device_path, "-s", version}, unprivileged,
                    tool_copy_in(tool_home_.path()));
  }
  void expect_failure(const run_result &result, const std::string &device_path,
                      const std::string &message, int status) const {
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, announced(device_path, version) + message);
    EXPECT_EQ(result.status, status);
  }

  scratch_directory directory_;
  scratch_directory tool_home_;
  const std::string former_;
};

TEST_F(FailureTest, MissingDeviceLeavesTheBackupAsItWas) {
  write_bytes(dir() / "misc_backup", "an earlier backup");
  expect_failure(stamp("missing"), "missing",
                 "Error: missing does not exist. Nothing was changed; check the path, then run "
                 "again.\nError opening input file.\n",
                 255);
  EXPECT_EQ(read_bytes(dir() / "misc_backup"), "an earlier backup");
  EXPECT_EQ(entries(dir()), std::set<std::string>{"misc_backup"});
}

struct not_a_device_case {
  const char *name;
  std::string path;                     // the device path given
  int (*make)(const std::string &path); // puts it there, when it is made by the test
};

void PrintTo(const not_a_device_case &row, std::ostream *out) {
  *out << row.name;
}

class NotADeviceTest : public FailureTest, public testing::WithParamInterface<not_a_device_case> {};

// Readable, but not a device: refused at the first open, before anything is created. A
// FIFO that the tool waited on would hold it for good; the timeout turns that into 124.
TEST_P(NotADeviceTest, IsRefusedAndTheBackupStays) {
  const not_a_device_case &row = GetParam();
  if (row.make != nullptr) {
    ASSERT_EQ(row.make(dir() / row.path), 0);
  }
  write_bytes(dir() / "misc_backup", "an earlier backup");
  const std::set<std::string> before = entries(dir());
  const run_result result = run_tool(dir(), {"-d", row.path, "-s", version}, {"timeout", "20"});
  expect_failure(result, row.path,
                 "Error: " + std::string(row.path) +
                     " is not a device to stamp: only an image file, a block device, raw flash "
                     "or a UBI volume is. Nothing was changed.\nError opening input file.\n",
                 255);
  EXPECT_EQ(read_bytes(dir() / "misc_backup"), "an earlier backup");
  EXPECT_EQ(entries(dir()), before);
}

const not_a_device_case not_a_device_cases[] = {
    {"dev_null", "/dev/null", nullptr},
    {"dev_zero", "/dev/zero", nullptr},
    {"fifo", "fifo", [](const std::string &path) { return mkfifo(path.c_str(), 0600); }},
    {"directory", "sub", [](const std::string &path) { return mkdir(path.c_str(), 0700); }},
};
INSTANTIATE_TEST_SUITE_P(Kinds, NotADeviceTest, testing::ValuesIn(not_a_device_cases),
                         [](const auto &row) { return std::string(row.param.name); });

TEST_F(FailureTest, DirectoryAsTheBackupCannotBeOpened) {
  make_device();
  fs::create_directory(dir() / "misc_backup");
  expect_failure(stamp("device"), "device", "Error opening backup file.\n", 255);
  EXPECT_TRUE(read_bytes(device()) == former_);
}

TEST_F(FailureTest, LinkAtTheBackupNameIsNotFollowed) {
  make_device();
  write_bytes(dir() / "victim", "precious");
  fs::create_symlink("victim", dir() / "misc_backup");
  expect_failure(stamp("device"), "device", "Error opening backup file.\n", 255);
  EXPECT_EQ(read_bytes(dir() / "victim"), "precious");
  EXPECT_TRUE(read_bytes(device()) == former_);
}

TEST_F(FailureTest, UnprivilegedRunCannotCreateTheBackup) {
  if (const std::string missing = missing_root(); !missing.empty()) {
    GTEST_SKIP() << missing << " to run the tool as another user";
  }
  make_device();
  fs::permissions(device(), fs::perms(0644));
  expect_failure(stamp_unprivileged(device()), device(), "Error opening backup file.\n", 255);
  EXPECT_TRUE(read_bytes(device()) == former_);
  EXPECT_EQ(entries(dir()), std::set<std::string>{"device"});
}

// A path through a directory this user may not search: whether the device is there is
// not known, so the run does not say that it does not exist.
TEST_F(FailureTest, PathThatCannotBeLookedAtIsNoMissingDevice) {
  if (const std::string missing = missing_root(); !missing.empty()) {
    GTEST_SKIP() << missing << " to run the tool as another user";
  }
  fs::create_directory(dir() / "closed");
  write_bytes(dir() / "closed" / "device", former_);
  fs::permissions(dir() / "closed", fs::perms(0700));
  fs::permissions(dir(), fs::perms(0777));
  const std::string device = (dir() / "closed" / "device").string();
  expect_failure(stamp_unprivileged(device), device, "Error opening input file.\n", 255);
  EXPECT_TRUE(read_bytes(dir() / "closed" / "device") == former_);
  EXPECT_EQ(entries(dir()), std::set<std::string>{"closed"});
}

TEST_F(FailureTest, UnprivilegedRunCannotWriteTheDevice) {
  if (const std::string missing = missing_root(); !missing.empty()) {
    GTEST_SKIP() << missing << " to run the tool as another user";
  }
  make_device();
  fs::permissions(device(), fs::perms(0444));
  fs::permissions(dir(), fs::perms(0777));
  expect_failure(stamp_unprivileged("device"), "device",
                 "Error: device cannot be written by this user (it is read-only, or its file "
                 "system is), so it was not written; misc_backup holds its content. Make it "
                 "writable (chmod u+w, or mount its file system read-write), then run again.\n"
                 "Error opening output file.\n",
                 255);
  EXPECT_TRUE(read_bytes(device()) == former_);
  EXPECT_TRUE(read_bytes(dir() / "misc_backup") == former_);
}

// The run holds its working directory through a descriptor of it, which needs the right
// to read the directory, not only to write into it.
TEST_F(FailureTest, UnreadableWorkingDirectoryCannotHoldTheBackup) {
  if (const std::string missing = missing_root(); !missing.empty()) {
    GTEST_SKIP() << missing << " to run the tool as another user";
  }
  make_device();
  fs::permissions(device(), fs::perms(0666));
  fs::permissions(dir(), fs::perms(0333));
  expect_failure(stamp_unprivileged(device()), device(), "Error opening backup file.\n", 255);
  fs::permissions(dir(), fs::perms(0755));
  EXPECT_TRUE(read_bytes(device()) == former_);
  EXPECT_EQ(entries(dir()), std::set<std::string>{"device"});
}

// The kernel lets the node be opened for writing and would refuse only the write: the
// device is found read-only at the open, before anything is written.
TEST_F(FailureTest, ReadOnlyLoopDeviceIsBackedUpButNotWritten) {
  if (const std::string missing = missing_loop_devices(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  make_device();
  loop_device loop(device(), true);
  expect_failure(stamp(loop.path()), loop.path(),
                 "Error: " + loop.path() +
                     " is read-only, so it was not written; misc_backup holds its content. Make "
                     "it writable (blockdev --setrw " +
                     loop.path() + "), then run again.\nError opening output file.\n",
                 255);
  EXPECT_TRUE(read_bytes(device()) == former_);
  EXPECT_TRUE(read_bytes(dir() / "misc_backup") == former_);
}

// Files whose size lies: procfs says 0 and holds more, sysfs says 4096 and holds less.
// The first is copied whole and then found unlike its size; the second ends early.
TEST_F(FailureTest, ProcFileLongerThanItsSizeIsCopiedWholeButNotWritten) {
  const std::string content = read_bytes("/proc/version");
  ASSERT_FALSE(content.empty());
  expect_failure(stamp("/proc/version"), "/proc/version", "Error opening output file.\n", 255);
  EXPECT_EQ(read_bytes(dir() / "misc_backup"), content);
  EXPECT_EQ(read_bytes("/proc/version"), content);
}

TEST_F(FailureTest, SysfsFileShorterThanItsSizeIsAReadFault) {
  const std::string sysfs_file = "/sys/devices/system/cpu/online";
  if (access(sysfs_file.c_str(), R_OK) != 0) {
    GTEST_SKIP() << "no " << sysfs_file << " on this machine";
  }
  write_bytes(dir() / "misc_backup", "an earlier backup");
  expect_failure(stamp(sysfs_file), sysfs_file, "Error reading input file.\n", 1);
  EXPECT_EQ(read_bytes(dir() / "misc_backup"), "an earlier backup");
  EXPECT_EQ(entries(dir()), std::set<std::string>{"misc_backup"});
}

// A file size limit is met as a failed write, not a signal: the run says so, and leaves
// neither a partial copy nor a changed previous backup.
TEST_F(FailureTest, FileSizeLimitIsAFailedWrite) {
  make_device();
  write_bytes(dir() / "misc_backup", "an earlier backup");
  const run_result result = run_tool(dir(), {"-d", "device", "-s", version},
                                     {"sh", "-c", "ulimit -f 16 && exec \"$@\"", "sh"});
  expect_failure(result, "device", "Error writing backup file.\n", 1);
  EXPECT_TRUE(read_bytes(device()) == former_);
  EXPECT_EQ(read_bytes(dir() / "misc_backup"), "an earlier backup");
  EXPECT_EQ(entries(dir()), (std::set<std::string>{"device", "misc_backup"}));
}

// In a sticky directory another user's backup cannot be replaced: refused before the copy,
// and another user's leftover, even one anybody may write, keeps its bytes.
TEST_F(FailureTest, StickyDirectoryWithAnotherUsersBackupIsRefusedBeforeTheCopy) {
  if (const std::string missing = missing_root(); !missing.empty()) {
    GTEST_SKIP() << missing << " to run the tool as another user";
  }
  make_device();
  ASSERT_EQ(chown(device().c_str(), 65534, 65534), 0);
  const fs::path theirs = dir() / "misc_backup";
  const fs::path their_leftover = dir() / ".misc_backup.0123456789ab";
  write_bytes(theirs, "another user's backup");
  write_bytes(their_leftover, "another user's copy");
  fs::permissions(their_leftover, fs::perms(0666));
  ASSERT_EQ(chown(theirs.c_str(), 65533, 65533), 0);
  ASSERT_EQ(chown(their_leftover.c_str(), 65533, 65533), 0);
  fs::permissions(dir(), fs::perms(01777));
  expect_failure(stamp_unprivileged("device"), "device", "Error opening backup file.\n", 255);
  EXPECT_TRUE(read_bytes(device()) == former_);
  EXPECT_EQ(read_bytes(theirs), "another user's backup");
  EXPECT_EQ(read_bytes(their_leftover), "another user's copy");
  EXPECT_EQ(entries(dir()),
            (std::set<std::string>{"device", "misc_backup", ".misc_backup.0123456789ab"}));
}

// A run by root leaves the lock file behind; a later run by another user who may write
// the directory is never shut out by it.
struct shared_directory_case {
  const char *name;
  fs::perms mode;
  uid_t owner;
};

void PrintTo(const shared_directory_case &row, std::ostream *out) {
  *out << row.name;
}

class SharedDirectoryTest : public FailureTest,
                            public testing::WithParamInterface<shared_directory_case> {};

TEST_P(SharedDirectoryTest, RootsEarlierRunDoesNotShutAnotherUserOut) {
  if (const std::string missing = missing_root(); !missing.empty()) {
    GTEST_SKIP() << missing << " to run the tool as another user";
  }
  make_device();
  ASSERT_EQ(chown(device().c_str(), 65534, 65534), 0);
  ASSERT_EQ(chown(dir().c_str(), GetParam().owner, GetParam().owner), 0);
  fs::permissions(dir(), GetParam().mode);
  ASSERT_EQ(stamp("device").status, 0);
  fs::remove(dir() / "misc_backup");
  const run_result result = stamp_unprivileged("device");
  expect_failure(result, "device", "", 0);
  EXPECT_TRUE(read_bytes(device()) == stamped(former_, version));
  EXPECT_TRUE(read_bytes(dir() / "misc_backup") == stamped(former_, version));
}

const shared_directory_case shared_directory_cases[] = {
    {"users_own_directory", fs::perms(0755), 65534},
    {"world_writable_directory", fs::perms(0777), 0},
    {"sticky_directory", fs::perms(01777), 0},
};
INSTANTIATE_TEST_SUITE_P(Directories, SharedDirectoryTest,
                         testing::ValuesIn(shared_directory_cases),
                         [](const auto &row) { return std::string(row.param.name); });

// A lock file that this user still cannot open is named, so that a person looks at it
// rather than at misc_backup; nothing is made.
TEST_F(FailureTest, LockFileThatCannotBeOpenedIsNamed) {
  if (const std::string missing = missing_root(); !missing.empty()) {
    GTEST_SKIP() << missing << " to run the tool as another user";
  }
  make_device();
  ASSERT_EQ(chown(device().c_str(), 65534, 65534), 0);
  const fs::path lock = dir() / ".misc_backup.lock";
  write_bytes(lock, "");
  fs::permissions(lock, fs::perms(0600));
  ASSERT_EQ(chown(lock.c_str(), 65533, 65533), 0);
  fs::permissions(dir(), fs::perms(0777));
  expect_failure(stamp_unprivileged("device"), "device",
                 "Error opening lock file .misc_backup.lock.\n", 255);
  EXPECT_TRUE(read_bytes(device()) == former_);
  EXPECT_EQ(entries(dir()), std::set<std::string>{"device"});
}

// The loop device takes the write into its cache and fails only when the full tmpfs
// under it refuses the data: a run that did not sync would report success.
TEST_F(FailureTest, DeviceThatFailsAtTheSyncIsAnError) {
  if (const std::string missing = missing_loop_devices(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  if (const std::string missing = missing_private_mounts(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  const fs::path store = dir() / "store";
  fs::create_directory(store);
  const std::string script = R"(
    store=$0
    mount -t tmpfs -o size=1m tmpfs "$store" || exit 90
    truncate -s 512k "$store/image" || exit 91
    dd if=/dev/zero of="$store/fill" bs=4k 2>/dev/null
    loop=$(losetup -f --show "$store/image") || exit 92
    printf %s "$loop" > loop_name
    "$@" -d "$loop" -s 1.2.3.4
    status=$?
    losetup -d "$loop"
    exit $status
  )";
  const run_result result =
      run_tool(dir(), {}, {"unshare", "-m", "--propagation", "private", "sh", "-c", script, store});
  const std::string loop = read_bytes(dir() / "loop_name");
  expect_failure(result, loop, "Error closing output file.\n", 1);
  EXPECT_TRUE(read_bytes(dir() / "misc_backup") == std::string(512 << 10, '\0'));
}

struct same_file_case {
  const char *name;
  std::string device_arg;   // as given on the command line
  std::string link_command; // makes the names alias each other, in the test directory
};

void PrintTo(const same_file_case &row, std::ostream *out) {
  *out << row.name;
}

class SameFileTest : public FailureTest, public testing::WithParamInterface<same_file_case> {};

TEST_P(SameFileTest, IsRefusedAndNothingIsWritten) {
  const same_file_case &row = GetParam();
  write_bytes(dir() / "misc_backup", former_);
  shell("cd " + dir().string() + " && " + row.link_command);
  const std::string device_arg =
      row.device_arg == "ABSOLUTE" ? (dir() / "misc_backup").string() : row.device_arg;
  expect_failure(stamp(device_arg), device_arg,
                 "Error: device and backup file are the same file.\n", 1);
  EXPECT_TRUE(read_bytes(dir() / "misc_backup") == former_);
}

const same_file_case same_file_cases[] = {
    {"same_name", "misc_backup", "true"},
    {"dot_slash", "./misc_backup", "true"},
    {"absolute_path", "ABSOLUTE", "true"},
    {"symbolic_link_to_backup", "link", "ln -s misc_backup link"},
    {"hard_link_to_backup", "hard", "ln misc_backup hard"},
    {"backup_is_link_to_device", "device", "mv misc_backup device && ln -s device misc_backup"},
};
INSTANTIATE_TEST_SUITE_P(Forms, SameFileTest, testing::ValuesIn(same_file_cases),
                         [](const auto &row) { return std::string(row.param.name); });

TEST_F(FailureTest, TwoNodesOfOneDeviceAreTheSameFile) {
  if (const std::string missing = missing_loop_devices(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  make_device();
  loop_device loop(device(), false);
  struct stat status {};
  ASSERT_EQ(stat(loop.path().c_str(), &status), 0);
  ASSERT_EQ(mknod((dir() / "misc_backup").c_str(), S_IFBLK | 0600, status.st_rdev), 0);
  expect_failure(stamp(loop.path()), loop.path(),
                 "Error: device and backup file are the same file.\n", 1);
  EXPECT_TRUE(read_bytes(device()) == former_);
}

} // namespace
