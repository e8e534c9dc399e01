// SPDX-License-Identifier: Apache-2.0
// What stands at the name "misc_backup", other runs, and faults in the middle of the
// backup: none of them may bring another file's bytes onto a device, or cost the
// previous backup before a new one is complete.
#include "tests/tool_runner.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string version = "1.2.3.4";
const std::string open_backup = "Error opening backup file.\n";
const std::string busy = "Error: another run is using misc_backup in this directory.\n";
const std::string device_busy = "Error: another run is stamping this device.\n";
const std::string previous_backup = "an earlier run's backup";
const std::vector<std::string> private_mounts = {"unshare", "-m", "--propagation",
                                                 "private", "sh", "-c"};

// The first 160 bytes, the bytes after the field and the length are the same.
bool same_outside_field(const std::string &a, const std::string &b) {
  return a.size() == b.size() && a.compare(0, 160, b, 0, 160) == 0 &&
         (a.size() <= 175 || a.compare(175, std::string::npos, b, 175, std::string::npos) == 0);
}

class BackupSafetyTest : public testing::Test {
public:
  const fs::path &dir() const { return directory_.path(); }
  void make_device(const std::string &name, const std::string &bytes) const {
    write_bytes(dir() / name, bytes);
  }
  run_result stamp(const std::string &device, const std::vector<std::string> &wrapper = {}) const {
    return run_tool(dir(), {"-d", device, "-s", version}, wrapper);
  }

protected:
  scratch_directory directory_;
  const std::string former_ = device_pattern(256 << 10);
};

TEST_F(BackupSafetyTest, RunIsRefusedWhileTheDirectoryIsTaken) {
  make_device("device", former_);
  write_bytes(dir() / "misc_backup", previous_backup);
  const int held = open(dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  const run_result result = stamp("device");
  close(held);
  EXPECT_EQ(result.err, announced("device", version) + busy);
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(read_bytes(dir() / "device") == former_);
  EXPECT_EQ(read_bytes(dir() / "misc_backup"), previous_backup);
  EXPECT_EQ(entries(dir()), (std::set<std::string>{"device", "misc_backup"}));
}

// The lock that other mounts and hosts see: a whole-file write lock on the lock file,
// which a run leaves behind, empty and private.
TEST_F(BackupSafetyTest, RunIsRefusedWhileTheLockFileIsLocked) {
  make_device("device", former_);
  write_bytes(dir() / "misc_backup", previous_backup);
  ASSERT_EQ(stamp("device").status, 0);
  struct stat status {};
  ASSERT_EQ(lstat((dir() / ".misc_backup.lock").c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(status.st_size, 0);
  const std::string stamped_once = read_bytes(dir() / "device");
  const int held = open((dir() / ".misc_backup.lock").c_str(), O_RDWR | O_CLOEXEC);
  struct flock whole_file {};
  whole_file.l_type = F_WRLCK;
  whole_file.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(held, F_OFD_SETLK, &whole_file), 0);
  const run_result result = stamp("device");
  close(held);
  EXPECT_EQ(result.err, announced("device", version) + busy);
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(read_bytes(dir() / "device") == stamped_once);
  EXPECT_TRUE(read_bytes(dir() / "misc_backup") == former_);
}

struct lock_stranger_case {
  const char *name;
  int (*make)(const char *path); // puts the stranger at `path`; 0 on success
};

void PrintTo(const lock_stranger_case &row, std::ostream *out) {
  *out << row.name;
}

class StrangerAtTheLockFileTest : public BackupSafetyTest,
                                  public testing::WithParamInterface<lock_stranger_case> {};

// Something else at the lock file's name is no lock: the run is refused before anything
// is written, and a link's target is neither created nor touched.
TEST_P(StrangerAtTheLockFileTest, IsRefusedAndLeftAlone) {
  make_device("device", former_);
  write_bytes(dir() / "misc_backup", previous_backup);
  write_bytes(dir() / "victim", "precious");
  ASSERT_EQ(GetParam().make((dir() / ".misc_backup.lock").c_str()), 0);
  const run_result result = stamp("device", {"timeout", "20"});
  EXPECT_EQ(result.err, announced("device", version) + open_backup);
  EXPECT_EQ(result.status, 255);
  EXPECT_TRUE(read_bytes(dir() / "device") == former_);
  EXPECT_EQ(read_bytes(dir() / "misc_backup"), previous_backup);
  EXPECT_EQ(read_bytes(dir() / "victim"), "precious");
  EXPECT_FALSE(fs::exists(dir() / "nowhere"));
}

const lock_stranger_case lock_stranger_cases[] = {
    {"symbolic_link", [](const char *path) { return symlink("victim", path); }},
    {"dangling_link", [](const char *path) { return symlink("nowhere", path); }},
    {"fifo", [](const char *path) { return mkfifo(path, 0600); }},
    {"directory", [](const char *path) { return mkdir(path, 0700); }},
};
INSTANTIATE_TEST_SUITE_P(Kinds, StrangerAtTheLockFileTest, testing::ValuesIn(lock_stranger_cases),
                         [](const auto &row) { return std::string(row.param.name); });

// Two devices from one directory at once: each run either stamps its own device or is
// refused having changed nothing; never does one device get the other's bytes.
TEST_F(BackupSafetyTest, OverlappingRunsInOneDirectoryKeepEachDeviceItsOwn) {
  const std::string large = stamped(device_pattern(24 << 20), "OLD-VERSION-XYZ");
  const std::string small = stamped(device_pattern(6 << 20).substr(3), "OLD-VERSION-XYZ");
  int refusals = 0;
  for (int round = 0; round < 6; ++round) {
    make_device("large", large);
    make_device("small", small);
    run_result large_run;
    run_result small_run;
    std::thread other([&] { small_run = stamp("small"); });
    large_run = stamp("large");
    other.join();
    for (const auto &[name, result, former] :
         {std::tuple{"large", &large_run, &large}, std::tuple{"small", &small_run, &small}}) {
      const std::string after = read_bytes(dir() / name);
      if (result->status == 0) {
        EXPECT_EQ(result->err, announced(name, version));
        EXPECT_TRUE(after == stamped(*former, version)) << name << " in round " << round;
      } else {
        ++refusals;
        EXPECT_EQ(result->err, announced(name, version) + busy);
        EXPECT_EQ(result->status, 1);
        EXPECT_TRUE(after == *former) << name << " in round " << round;
      }
    }
    const std::string backup = read_bytes(dir() / "misc_backup");
    EXPECT_TRUE(backup == large || backup == small) << "round " << round;
    EXPECT_LT(large_run.status + small_run.status, 2) << "round " << round;
  }
  std::printf("%d of 12 runs were refused while the other held the directory\n", refusals);
}

// One device from two directories: the runs do not exclude each other, and both backups
// hold the device's bytes.
TEST_F(BackupSafetyTest, OneDeviceFromTwoDirectoriesStaysWhole) {
  const std::string former = stamped(device_pattern(16 << 20), "OLD-VERSION-XYZ");
  scratch_directory second;
  for (int round = 0; round < 4; ++round) {
    make_device("device", former);
    const std::string device = (dir() / "device").string();
    run_result first_run;
    run_result second_run;
    std::thread other([&] { second_run = run_tool(second.path(), {"-d", device, "-s", version}); });
    first_run = stamp(device);
    other.join();
    // Runs that overlap: the later one is refused before it makes anything.
    int stamped_runs = 0;
    for (const auto &[run, where] :
         {std::pair{&first_run, dir()}, std::pair{&second_run, second.path()}}) {
      if (run->status == 0) {
        ++stamped_runs;
        EXPECT_TRUE(same_outside_field(read_bytes(where / "misc_backup"), former));
      } else {
        EXPECT_EQ(run->err, announced(device, version) + device_busy);
        EXPECT_EQ(run->status, 1);
        EXPECT_FALSE(fs::exists(where / "misc_backup"));
      }
      fs::remove(where / "misc_backup");
    }
    EXPECT_GE(stamped_runs, 1) << "round " << round;
    EXPECT_TRUE(read_bytes(device) == stamped(former, version)) << "round " << round;
  }
}

// A run on a device that another run holds, from whatever directory, is refused before
// it creates anything.
TEST_F(BackupSafetyTest, RunIsRefusedWhileAnotherRunHoldsTheDevice) {
  make_device("device", former_);
  const int held = open((dir() / "device").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  const run_result result = stamp("device");
  close(held);
  EXPECT_EQ(result.err, announced("device", version) + device_busy);
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(read_bytes(dir() / "device") == former_);
  EXPECT_EQ(entries(dir()), (std::set<std::string>{"device"}));
}

struct stranger_case {
  const char *name;
  int (*make)(const char *path); // puts the stranger at `path`; 0 on success
  mode_t type;                   // what must still stand there afterwards
  bool needs_root;
};

int bind_socket(const char *path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
  const int bound = bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
  close(fd);
  return bound;
}

void PrintTo(const stranger_case &row, std::ostream *out) {
  *out << row.name;
}

class StrangerAtTheNameTest : public BackupSafetyTest,
                              public testing::WithParamInterface<stranger_case> {};

TEST_P(StrangerAtTheNameTest, IsLeftAloneAndTheDeviceUntouched) {
  const stranger_case &row = GetParam();
  if (row.needs_root && !missing_root().empty()) {
    GTEST_SKIP() << missing_root() << " for mknod";
  }
  make_device("device", former_);
  write_bytes(dir() / "victim", previous_backup);
  ASSERT_EQ(row.make((dir() / "misc_backup").c_str()), 0);
  // A FIFO that the tool opened would hold it for good; the timeout turns that into 124.
  const run_result result = stamp("device", {"timeout", "20"});
  EXPECT_EQ(result.err, announced("device", version) + open_backup);
  EXPECT_EQ(result.status, 255);
  EXPECT_TRUE(read_bytes(dir() / "device") == former_);
  EXPECT_EQ(read_bytes(dir() / "victim"), previous_backup);
  struct stat status {};
  ASSERT_EQ(lstat((dir() / "misc_backup").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & S_IFMT, row.type);
  EXPECT_EQ(entries(dir()), (std::set<std::string>{"device", "misc_backup", "victim"}));
}

const stranger_case stranger_cases[] = {
    {"fifo", [](const char *path) { return mkfifo(path, 0600); }, S_IFIFO, false},
    {"symbolic_link", [](const char *path) { return symlink("victim", path); }, S_IFLNK, false},
    {"dangling_link", [](const char *path) { return symlink("nowhere", path); }, S_IFLNK, false},
    {"directory", [](const char *path) { return mkdir(path, 0700); }, S_IFDIR, false},
    {"socket", bind_socket, S_IFSOCK, false},
    {"dev_null_node", [](const char *path) { return mknod(path, S_IFCHR | 0666, makedev(1, 3)); },
     S_IFCHR, true},
    {"dev_zero_node", [](const char *path) { return mknod(path, S_IFCHR | 0666, makedev(1, 5)); },
     S_IFCHR, true},
};
INSTANTIATE_TEST_SUITE_P(Kinds, StrangerAtTheNameTest, testing::ValuesIn(stranger_cases),
                         [](const auto &row) { return std::string(row.param.name); });

TEST_F(BackupSafetyTest, BlockNodeOfAnotherDeviceIsNotWritten) {
  if (const std::string missing = missing_loop_devices(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  make_device("device", former_);
  const std::string other = stamped(device_pattern(64 << 10), "OTHER-DEVICE");
  make_device("other", other);
  loop_device loop(dir() / "other", false);
  struct stat status {};
  ASSERT_EQ(stat(loop.path().c_str(), &status), 0);
  ASSERT_EQ(mknod((dir() / "misc_backup").c_str(), S_IFBLK | 0600, status.st_rdev), 0);
  const run_result result = stamp("device");
  EXPECT_EQ(result.err, announced("device", version) + open_backup);
  EXPECT_EQ(result.status, 255);
  EXPECT_TRUE(read_bytes(dir() / "device") == former_);
  EXPECT_TRUE(read_bytes(loop.path()) == other);
}

TEST_F(BackupSafetyTest, LoopDeviceOverTheBackupIsTheSameFile) {
  if (const std::string missing = missing_loop_devices(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  write_bytes(dir() / "misc_backup", former_);
  loop_device loop(dir() / "misc_backup", false);
  const run_result result = stamp(loop.path());
  EXPECT_EQ(result.err,
            announced(loop.path(), version) + "Error: device and backup file are the same file.\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(read_bytes(dir() / "misc_backup") == former_);
}

// The tmpfs lives only in the tool's mount namespace, so the script reports what the
// directory holds afterwards into files beside it.
const std::string report_after_run = R"(
  work=$0
  mount -t tmpfs -o size=$1 tmpfs "$work" || exit 90
  shift
  cd "$work" || exit 91
  printf %s "$PREVIOUS" > misc_backup || exit 92
  "$@"
  status=$?
  ls -A | grep -vx '.misc_backup.lock' > ../entries
  cp misc_backup ../backup_after
  exit $status
)";

TEST_F(BackupSafetyTest, BackupThatDoesNotFitLeavesThePreviousOneWhole) {
  if (const std::string missing = missing_private_mounts(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  make_device("device", former_);
  fs::create_directory(dir() / "work");
  std::vector<std::string> wrapper = {"env", "PREVIOUS=" + previous_backup};
  wrapper.insert(wrapper.end(), private_mounts.begin(), private_mounts.end());
  wrapper.insert(wrapper.end(), {report_after_run, (dir() / "work").string(), "64k"});
  const run_result result =
      run_tool(dir() / "work", {"-d", dir() / "device", "-s", version}, wrapper);
  EXPECT_EQ(result.err, announced(dir() / "device", version) + "Error writing backup file.\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(read_bytes(dir() / "device") == former_);
  EXPECT_EQ(read_bytes(dir() / "backup_after"), previous_backup);
  EXPECT_EQ(read_bytes(dir() / "entries"), "misc_backup\n");
}

// Where the file system has no nameless files (a FUSE file system here), the copy is
// made under a hidden unique name, which a failure removes.
TEST_F(BackupSafetyTest, FileSystemWithoutNamelessFilesGetsANamedCopy) {
  if (const std::string missing = missing_private_mounts(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  if (system("command -v fuse2fs >/dev/null && command -v mkfs.ext4 >/dev/null") != 0 ||
      access("/dev/fuse", R_OK) != 0) {
    GTEST_SKIP() << "no fuse2fs, mkfs.ext4 or /dev/fuse on this machine";
  }
  make_device("device", former_);
  make_device("large", device_pattern(6 << 20));
  const std::string script = R"(
    image=$0/fs.img work=$0/work
    truncate -s 4m "$image" && mkfs.ext4 -q "$image" || exit 90
    mkdir "$work" && fuse2fs -o fakeroot "$image" "$work" >/dev/null || exit 91
    cd "$work" || exit 92
    "$@" -d "$0/device" -s 1.2.3.4 2>>"$0/errors"
    echo $? >> "$0/statuses"
    cp misc_backup "$0/first_backup"
    "$@" -d "$0/large" -s 1.2.3.4 2>>"$0/errors"
    echo $? >> "$0/statuses"
    ls -A | grep -vx -e lost+found -e .misc_backup.lock > "$0/entries"
    cp misc_backup "$0/backup_after"
    cd / && umount "$work"
  )";
  const run_result result =
      run_tool(dir(), {}, {"unshare", "-m", "--propagation", "private", "sh", "-c", script, dir()});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_bytes(dir() / "statuses"), "0\n1\n");
  EXPECT_EQ(read_bytes(dir() / "errors"), announced(dir() / "device", version) +
                                              announced(dir() / "large", version) +
                                              "Error writing backup file.\n");
  EXPECT_TRUE(read_bytes(dir() / "device") == stamped(former_, version));
  EXPECT_TRUE(read_bytes(dir() / "first_backup") == former_);
  EXPECT_TRUE(read_bytes(dir() / "backup_after") == former_);
  EXPECT_EQ(read_bytes(dir() / "entries"), "misc_backup\n");
}

// Runs the tool on "device" from the root of the tests' FAT-like FUSE file system, started
// with `fuse_arguments` (a rate, an owner), once the shell command `prepare` has run there;
// what is left there but the lock file is listed in "entries", and "misc_backup" copied
// to "backup_after".
run_result stamp_on_fat_like(const BackupSafetyTest &test, const std::string &fuse_arguments,
                             const std::string &prepare) {
  const std::string script = std::string(start_fuse_sh) + R"(
    work=$0/work fat_like=$1 fuse_arguments=$2 prepare=$3
    shift 3
    mkdir "$work" || exit 90
    start_fuse "$work" /usr/bin/python3 "$fat_like" "$work" $fuse_arguments || exit 91
    cd "$work" || exit 92
    eval "$prepare" || exit 93
    "$@" -d "$0/device" -s 1.2.3.4
    status=$?
    ls -A | grep -vx .misc_backup.lock > "$0/entries"
    cp misc_backup "$0/backup_after"
    cd / && stop_fuse "$work"
    exit $status
  )";
  return run_tool(test.dir(), {},
                  {"unshare", "-m", "--propagation", "private", "sh", "-c", script, test.dir(),
                   FUSE_FAT_LIKE, fuse_arguments, prepare});
}

// A file system that refuses to set a file to the length it has (FAT through FUSE): the
// backup's length is set only where it differs.
TEST_F(BackupSafetyTest, FileSystemThatRefusesAnUnchangedLengthHoldsTheBackup) {
  if (const std::string missing = missing_fusepy_mounts(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  make_device("device", former_);
  const run_result result = stamp_on_fat_like(*this, "", ":");
  EXPECT_EQ(result.err, announced(dir() / "device", version));
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(read_bytes(dir() / "device") == stamped(former_, version));
  EXPECT_TRUE(read_bytes(dir() / "backup_after") == former_);
  EXPECT_EQ(read_bytes(dir() / "entries"), "misc_backup\n");
}

// A file system that shows one owner for every file (FAT mounted with uid=, a share that
// maps owners) shows even the copy that root's run makes as another user's: owners cannot
// be told there, and a killed run's leftover is swept whatever owner it shows.
TEST_F(BackupSafetyTest, LeftoverIsSweptWhereEveryFileShowsOneOwner) {
  if (const std::string missing = missing_fusepy_mounts(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  make_device("device", former_);
  const run_result result =
      stamp_on_fat_like(*this, "0 1000", "printf 'a killed run' > .misc_backup.0123456789ab");
  EXPECT_EQ(result.err, announced(dir() / "device", version));
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(read_bytes(dir() / "backup_after") == former_);
  EXPECT_EQ(read_bytes(dir() / "entries"), "misc_backup\n");
}

// Waits until the new backup stands at its name: the run is between its stages.
void wait_for_the_backup(const fs::path &dir) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(dir / "misc_backup") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The process other than `except` whose working directory is `dir`: the tool, under
// whatever wrapper started it. 0 when there is none.
pid_t process_working_in(const fs::path &dir, const std::string &except) {
  for (const auto &entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    std::error_code error;
    if (name.find_first_not_of("0123456789") != std::string::npos ||
        fs::read_symlink(entry.path() / "cwd", error) != dir || error) {
      continue;
    }
    std::string command = read_bytes(entry.path() / "comm");
    if (command != except + "\n") {
      return static_cast<pid_t>(std::stoi(name));
    }
  }
  return 0;
}

// Runs the tool on "device", held for a while after each fsync by strace, and calls
// `meanwhile` once the new backup stands at its name: between the two stages.
run_result run_held_between_stages(const BackupSafetyTest &test,
                                   const std::function<void()> &meanwhile) {
  run_result result;
  std::thread run([&] {
    result = test.stamp("device", under_strace({"-o", "/dev/null", "-e", "trace=fsync", "-e",
                                                "inject=fsync:delay_exit=400000"}));
  });
  wait_for_the_backup(test.dir());
  meanwhile();
  run.join();
  return result;
}

bool strace_missing() {
  return system("command -v strace >/dev/null") != 0;
}

// Another file put at "misc_backup" meanwhile: the copy that was made is no longer where
// a person would look for it, so the device is not written.
TEST_F(BackupSafetyTest, NameSwappedBetweenTheStagesLeavesTheDeviceAlone) {
  if (strace_missing()) {
    GTEST_SKIP() << "no strace on this machine to hold the run between its stages";
  }
  make_device("device", former_);
  const std::string planted = std::string(1 << 20, 'P');
  const run_result result = run_held_between_stages(*this, [&] {
    write_bytes(dir() / "planted", planted);
    fs::rename(dir() / "planted", dir() / "misc_backup");
  });
  EXPECT_EQ(result.err, announced("device", version) + "Error closing backup file.\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(read_bytes(dir() / "device") == former_);
  EXPECT_TRUE(read_bytes(dir() / "misc_backup") == planted);
}

// Another run's copy put at "misc_backup" while this run opens its device for writing,
// as runs that no lock keeps apart do (locks that stay on a network client): the device
// is not written, its former content being in no file but this run's unnamed copy.
TEST_F(BackupSafetyTest, NameSwappedWhileTheDeviceIsOpenedLeavesTheDeviceAlone) {
  if (strace_missing()) {
    GTEST_SKIP() << "no strace on this machine to hold the run at its device's second open";
  }
  make_device("device", former_);
  // strace matches the path as the tool gives it.
  const std::string device = (dir() / "device").string();
  const std::string planted = std::string(1 << 20, 'P');
  run_result result;
  std::thread run([&] {
    // The device's second open is the write-back's.
    result = stamp(device, under_strace({"-o", "/dev/null", "-P", device, "-e", "trace=openat",
                                         "-e", "inject=openat:delay_enter=1000000:when=2"}));
  });
  wait_for_the_backup(dir());
  // The look before the open is over by then.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  write_bytes(dir() / "planted", planted);
  fs::rename(dir() / "planted", dir() / "misc_backup");
  run.join();
  EXPECT_EQ(result.err, announced(device, version) + "Error closing backup file.\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(read_bytes(dir() / "device") == former_);
  EXPECT_TRUE(read_bytes(dir() / "misc_backup") == planted);
}

// The working directory removed meanwhile takes the only backup with it: the device is
// not written.
TEST_F(BackupSafetyTest, WorkingDirectoryRemovedBetweenTheStagesLeavesTheDeviceAlone) {
  if (strace_missing()) {
    GTEST_SKIP() << "no strace on this machine to hold the run between its stages";
  }
  make_device("device", former_);
  fs::create_directory(dir() / "work");
  run_result result;
  std::thread run([&] {
    result = run_tool(dir() / "work", {"-d", "../device", "-s", version},
                      under_strace({"-o", "/dev/null", "-e", "trace=fsync", "-e",
                                    "inject=fsync:delay_exit=400000"}));
  });
  wait_for_the_backup(dir() / "work");
  fs::remove_all(dir() / "work");
  run.join();
  EXPECT_EQ(result.err, announced("../device", version) + "Error closing backup file.\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(read_bytes(dir() / "device") == former_);
}

// A caller that blocked SIGINT keeps it blocked through the run's own holds: a SIGINT
// sent between the stages stays pending, and the run ends as usual.
TEST_F(BackupSafetyTest, SignalsTheCallerBlockedStayBlocked) {
  if (strace_missing() || access("/usr/bin/python3", X_OK) != 0) {
    GTEST_SKIP() << "no strace or /usr/bin/python3 on this machine to block a signal and hold "
                    "the run between its stages";
  }
  make_device("device", former_);
  std::vector<std::string> wrapper = {"/usr/bin/python3", "-c",
                                      "import os, signal, sys\n"
                                      "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})\n"
                                      "os.execvp(sys.argv[1], sys.argv[1:])\n"};
  const std::vector<std::string> strace = under_strace(
      {"-o", "/dev/null", "-e", "trace=fsync", "-e", "inject=fsync:delay_exit=400000"});
  wrapper.insert(wrapper.end(), strace.begin(), strace.end());
  run_result result;
  std::thread run([&] { result = stamp("device", wrapper); });
  wait_for_the_backup(dir());
  const pid_t tool = process_working_in(dir(), "strace");
  EXPECT_GT(tool, 0);
  if (tool > 0) {
    kill(tool, SIGINT);
  }
  run.join();
  EXPECT_EQ(result.err, announced("device", version));
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(read_bytes(dir() / "device") == stamped(former_, version));
  EXPECT_TRUE(read_bytes(dir() / "misc_backup") == former_);
}

// A name of the sweep's form that is another link, to an archive or to the device itself,
// costs that file nothing: a leftover is only ever unlinked, and the device's is kept.
TEST_F(BackupSafetyTest, SweepLeavesOtherLinksWhole) {
  const std::string archive = stamped(device_pattern(64 << 10), "ARCHIVED-41");
  make_device("board42.img", former_);
  make_device("archive-board41.bin", archive);
  fs::create_hard_link(dir() / "archive-board41.bin", dir() / ".misc_backup.0000000000a1");
  fs::create_hard_link(dir() / "board42.img", dir() / ".misc_backup.0000000000b2");
  const run_result result = stamp("board42.img");
  EXPECT_EQ(result.err, announced("board42.img", version));
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(read_bytes(dir() / "board42.img") == stamped(former_, version));
  EXPECT_TRUE(read_bytes(dir() / "archive-board41.bin") == archive);
  EXPECT_TRUE(read_bytes(dir() / "misc_backup") == former_);
  EXPECT_EQ(entries(dir()), (std::set<std::string>{"board42.img", "archive-board41.bin",
                                                   ".misc_backup.0000000000b2", "misc_backup"}));
}

// The file behind a loop under the loop being stamped is the device's too: a leftover's
// name on it is left.
TEST_F(BackupSafetyTest, SweepLeavesTheFileBehindAnInnerLoop) {
  if (const std::string missing = missing_loop_devices(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  make_device(".misc_backup.222222222222", former_);
  const loop_device inner(dir() / ".misc_backup.222222222222", false);
  const loop_device outer(inner.path(), false);
  const run_result result = stamp(outer.path());
  EXPECT_EQ(result.err, announced(outer.path(), version));
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(read_bytes(dir() / ".misc_backup.222222222222") == stamped(former_, version));
  EXPECT_EQ(entries(dir()), (std::set<std::string>{".misc_backup.222222222222", "misc_backup"}));
}

// The image's own file system lies on a loop over a file named like a leftover: that
// file is under the device too, and its name is left.
TEST_F(BackupSafetyTest, SweepLeavesTheFileUnderTheImagesFileSystem) {
  if (const std::string missing = missing_loop_devices(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  if (const std::string missing = missing_private_mounts(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  const fs::path files = dir() / "files";
  fs::create_directory(files);
  write_bytes(files / "disk.img", former_);
  const fs::path leftover_name = dir() / ".misc_backup.333333333333";
  shell("mkfs.ext4 -q -F -d " + files.string() + " " + leftover_name.string() + " 8M");
  fs::remove_all(files);
  fs::create_directory(dir() / "fs");
  const std::string script = R"(
    mount -o loop "$0/.misc_backup.333333333333" "$0/fs" || exit 90
    "$@" -d "$0/fs/disk.img" -s 1.2.3.4
    status=$?
    umount "$0/fs"
    exit $status
  )";
  const run_result result = run_tool(
      dir(), {}, {"unshare", "-m", "--propagation", "private", "sh", "-c", script, dir().string()});
  EXPECT_EQ(result.err, announced((dir() / "fs" / "disk.img").string(), version));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(entries(dir()),
            (std::set<std::string>{".misc_backup.333333333333", "fs", "misc_backup"}));
  EXPECT_TRUE(read_bytes(dir() / "misc_backup") == former_);
  EXPECT_TRUE(shell("debugfs -R 'cat /disk.img' " + leftover_name.string() + " 2>/dev/null") ==
              stamped(former_, version));
}

// Another file put at the device's path meanwhile (a node renamed, a link changed) is not
// the device that was backed up, and gets none of its bytes.
TEST_F(BackupSafetyTest, DevicePathSwappedBetweenTheStagesIsNotWritten) {
  if (strace_missing()) {
    GTEST_SKIP() << "no strace on this machine to hold the run between its stages";
  }
  make_device("device", former_);
  const std::string other = stamped(device_pattern(8 << 10), "OTHER-DEVICE");
  const run_result result = run_held_between_stages(*this, [&] {
    fs::rename(dir() / "device", dir() / "backed_up");
    write_bytes(dir() / "device", other);
  });
  EXPECT_EQ(result.err, announced("device", version) + "Error opening output file.\n");
  EXPECT_EQ(result.status, 255);
  EXPECT_TRUE(read_bytes(dir() / "device") == other);
  EXPECT_TRUE(read_bytes(dir() / "backed_up") == former_);
  EXPECT_TRUE(read_bytes(dir() / "misc_backup") == former_);
}

// A FIFO put at the device's path meanwhile is refused at once, with no reader ever
// coming; the timeout turns a run that waits into status 124.
TEST_F(BackupSafetyTest, FifoAtTheDevicePathBetweenTheStagesIsRefusedAtOnce) {
  if (strace_missing()) {
    GTEST_SKIP() << "no strace on this machine to hold the run between its stages";
  }
  make_device("device", former_);
  run_result result;
  std::thread run([&] {
    std::vector<std::string> wrapper = {"timeout", "20"};
    const std::vector<std::string> strace = under_strace(
        {"-o", "/dev/null", "-e", "trace=fsync", "-e", "inject=fsync:delay_exit=400000"});
    wrapper.insert(wrapper.end(), strace.begin(), strace.end());
    result = stamp("device", wrapper);
  });
  wait_for_the_backup(dir());
  fs::rename(dir() / "device", dir() / "backed_up");
  ASSERT_EQ(mkfifo((dir() / "device").c_str(), 0600), 0);
  run.join();
  EXPECT_EQ(result.err, announced("device", version) + "Error opening output file.\n");
  EXPECT_EQ(result.status, 255);
  EXPECT_TRUE(fs::is_fifo(dir() / "device"));
  EXPECT_TRUE(read_bytes(dir() / "backed_up") == former_);
  EXPECT_TRUE(read_bytes(dir() / "misc_backup") == former_);
}

// The image deleted and a new file made at its path meanwhile: the run still holds the
// image, so the new file cannot take its inode number, and it is not written. The same
// for a FIFO.
TEST_F(BackupSafetyTest, NewFileAtTheDevicePathBetweenTheStagesIsNotWritten) {
  if (strace_missing()) {
    GTEST_SKIP() << "no strace on this machine to hold the run between its stages";
  }
  for (const bool fifo : {false, true}) {
    make_device("device", former_);
    const run_result result = run_held_between_stages(*this, [&] {
      fs::remove(dir() / "device");
      if (fifo) {
        ASSERT_EQ(mkfifo((dir() / "device").c_str(), 0600), 0);
      } else {
        write_bytes(dir() / "device", std::string(former_.size(), '\0'));
      }
    });
    EXPECT_EQ(result.err, announced("device", version) + "Error opening output file.\n");
    EXPECT_EQ(result.status, 255);
    if (fifo) {
      EXPECT_TRUE(fs::is_fifo(dir() / "device"));
    } else {
      EXPECT_TRUE(read_bytes(dir() / "device") == std::string(former_.size(), '\0'));
    }
    EXPECT_TRUE(read_bytes(dir() / "misc_backup") == former_);
    fs::remove(dir() / "device");
    fs::remove(dir() / "misc_backup"); // the next round waits for a new one
  }
}

// An image cut short meanwhile is neither written nor lengthened back.
TEST_F(BackupSafetyTest, ImageShrunkBetweenTheStagesIsNotWritten) {
  if (strace_missing()) {
    GTEST_SKIP() << "no strace on this machine to hold the run between its stages";
  }
  make_device("device", former_);
  const run_result result =
      run_held_between_stages(*this, [&] { fs::resize_file(dir() / "device", 100); });
  EXPECT_EQ(result.err, announced("device", version) + "Error opening output file.\n");
  EXPECT_EQ(result.status, 255);
  EXPECT_TRUE(read_bytes(dir() / "device") == former_.substr(0, 100));
  EXPECT_TRUE(read_bytes(dir() / "misc_backup") == former_);
}

// Leftovers of killed runs go once a run holds the directory; nothing else there does.
TEST_F(BackupSafetyTest, RunRemovesTheLeftoversOfKilledRuns) {
  make_device("device", former_);
  write_bytes(dir() / ".misc_backup.0123456789ab", former_.substr(0, 1000));
  write_bytes(dir() / ".misc_backup.0123456789AB", "someone's file");
  fs::create_symlink("device", dir() / ".misc_backup.aaaaaaaaaaaa");
  const run_result result = stamp("device");
  EXPECT_EQ(result.err, announced("device", version));
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(read_bytes(dir() / "device") == stamped(former_, version));
  EXPECT_EQ(entries(dir()),
            (std::set<std::string>{"device", "misc_backup", ".misc_backup.0123456789AB",
                                   ".misc_backup.aaaaaaaaaaaa"}));
}

struct closed_descriptors_case {
  const char *name;
  std::string close_words; // the redirections that close descriptors before the tool starts
};

void PrintTo(const closed_descriptors_case &row, std::ostream *out) {
  *out << row.name;
}

class ClosedDescriptorsTest : public BackupSafetyTest,
                              public testing::WithParamInterface<closed_descriptors_case> {};

// Started with standard descriptors closed, a run's message must go nowhere rather than
// into a file that the tool has open.
TEST_P(ClosedDescriptorsTest, MessageLandsInNoFile) {
  if (const std::string missing = missing_loop_devices(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  make_device("device", former_);
  loop_device loop(dir() / "device", true);
  const std::vector<std::string> closing = {"sh", "-c", "exec \"$@\" " + GetParam().close_words,
                                            "sh"};
  const run_result result = stamp(loop.path(), closing);
  EXPECT_EQ(result.out + result.err, "");
  EXPECT_EQ(result.status, 255);
  EXPECT_TRUE(read_bytes(dir() / "device") == former_);
  EXPECT_TRUE(read_bytes(dir() / "misc_backup") == former_);
}

const closed_descriptors_case closed_descriptors_cases[] = {
    {"stderr", "2>&-"},
    {"stdout_and_stderr", ">&- 2>&-"},
    {"all_three", "<&- >&- 2>&-"},
};
INSTANTIATE_TEST_SUITE_P(Closed, ClosedDescriptorsTest, testing::ValuesIn(closed_descriptors_cases),
                         [](const auto &row) { return std::string(row.param.name); });

TEST_F(BackupSafetyTest, RunWithClosedDescriptorsStillStamps) {
  make_device("device", former_);
  const run_result result = stamp("device", {"sh", "-c", "exec \"$@\" <&- >&- 2>&-", "sh"});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(read_bytes(dir() / "device") == stamped(former_, version));
  EXPECT_TRUE(read_bytes(dir() / "misc_backup") == former_);
}

} // namespace
