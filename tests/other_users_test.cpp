// SPDX-License-Identifier: Apache-2.0
// Directories that other users may write: a line's share, /tmp, a scratch directory.
// Another user, who cannot read the device, plants files there for the next run; none of
// their bytes may reach the device, a refused run changes nothing, and no file but the
// run's own changes its owner or mode.
#include "tests/tool_runner.h"
#include "tool/files/content_digest.h"

#include <gtest/gtest.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr uid_t operator_uid = 1000; // the running user, where it is not root
constexpr uid_t other_uid = 1001;    // the user who plants files
constexpr gid_t line_group = 1002;   // a group both are in
constexpr std::size_t device_size = 256 << 10;
const std::string version = "2.0.0-rc1";
const std::string their_version = "EVIL-VERSION-1";
const std::string open_backup = "Error opening backup file.\n";
// What the refusal of an untrusted file tells to do: make a new file, whose inode no one
// else ever held open. `why` names the file first.
std::string what_to_do(const std::string &why) {
  const std::string name = why.substr(0, why.find(' '));
  return ". Nothing was changed; check it, then put a copy of your own, which only you can "
         "write, in its place ((umask 077 && cp " +
         name + " " + name + ".new) && mv " + name + ".new " + name + "), then run again.";
}

std::string digest_of(const std::string &bytes) {
  content_digest digest;
  digest.add(bytes);
  return digest.text();
}

struct stat status_of(const fs::path &path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status;
}

std::string numbers(dev_t number) {
  return std::to_string(major(number)) + ":" + std::to_string(minor(number));
}

// The record of a cut write-back onto `device` from `backup`, as another user may forge
// it from what `stat` shows of both.
std::string forged_record(const std::string &device, const fs::path &backup,
                          const std::string &backup_bytes, bool anything) {
  const struct stat device_status = status_of(device);
  const struct stat backup_status = status_of(backup);
  const bool node = S_ISBLK(device_status.st_mode);
  const std::string last = anything ? std::to_string(device_size - 1) : "4095";
  return "device: " + device + "\nkind: " + (node ? "block device" : "image file") +
         "\nidentity: " +
         (node ? "block " + numbers(device_status.st_rdev)
               : "file " + numbers(device_status.st_dev) + " inode " +
                     std::to_string(device_status.st_ino)) +
         "\nlength: " + std::to_string(device_size) + "\nmay change: bytes 0 to " + last +
         (anything ? "\nin that range: anything" : "") + "\nversion: " + their_version +
         "\nbackup: misc_backup, file " + numbers(backup_status.st_dev) + " inode " +
         std::to_string(backup_status.st_ino) + ", " + std::to_string(device_size) +
         " bytes\nbackup digest: " + digest_of(backup_bytes) + "\n";
}

// Who runs the tool.
enum class runner { root, operator_user };
// Which program, and how.
enum class program { stamp, restore, restore_whole };

struct directory_kind {
  const char *name;
  fs::perms mode;
  uid_t owner;
  gid_t group;
};

const directory_kind directory_kinds[] = {
    {"world_writable", fs::perms(0777), 0, 0},
    {"sticky", fs::perms(01777), 0, 0},
    {"group_writable", fs::perms(0775), 0, line_group},
    {"owned_by_the_other_user", fs::perms(0775), other_uid, line_group},
};

// What the other user plants, and which file the run must refuse for it.
enum class planted {
  forged_record_of_anything,  // their copy, and a record that lets the range hold anything
  forged_record_of_the_field, // a copy of the device with their version, and its record
  their_backup,               // their misc_backup alone
  linked_lock_files,          // the running user's own lock files linked in, written
  moved_lock_files,           // the same, their other names removed
  lock_file_linked_to_a_file, // .misc_backup.lock a hard link to a file of the user's
};

const planted plants[] = {planted::forged_record_of_anything,
                          planted::forged_record_of_the_field,
                          planted::their_backup,
                          planted::linked_lock_files,
                          planted::moved_lock_files,
                          planted::lock_file_linked_to_a_file};

std::string name_of(planted plant) {
  switch (plant) {
  case planted::forged_record_of_anything:
    return "forged_record_of_anything";
  case planted::forged_record_of_the_field:
    return "forged_record_of_the_field";
  case planted::their_backup:
    return "their_backup";
  case planted::linked_lock_files:
    return "linked_lock_files";
  case planted::moved_lock_files:
    return "moved_lock_files";
  case planted::lock_file_linked_to_a_file:
    return "lock_file_linked_to_a_file";
  }
  return "?";
}

std::string name_of(program which) {
  switch (which) {
  case program::stamp:
    return "stamp";
  case program::restore:
    return "restore";
  case program::restore_whole:
    return "restore_whole";
  }
  return "?";
}

// A file's bytes, owner and mode.
struct file_state {
  std::string bytes;
  uid_t owner;
  gid_t group;
  mode_t mode;
  friend bool operator==(const file_state &, const file_state &) = default;
};

void PrintTo(const file_state &state, std::ostream *out) {
  *out << state.bytes.size() << " bytes, " << state.owner << ":" << state.group << " mode "
       << std::oct << state.mode << std::dec;
}

std::map<std::string, file_state> files_in(const fs::path &directory) {
  std::map<std::string, file_state> files;
  for (const auto &entry : fs::directory_iterator(directory)) {
    const struct stat status = status_of(entry.path());
    files[entry.path().filename()] = {read_bytes(entry.path()), status.st_uid, status.st_gid,
                                      status.st_mode & 07777};
  }
  return files;
}

class OtherUsersFiles : public testing::Test {
protected:
  OtherUsersFiles() {
    fs::permissions(root_.path(), fs::perms(0755));
    fs::create_directory(share());
    fs::create_directory(devices());
    fs::create_directory(elsewhere());
    fs::permissions(devices(), fs::perms(0755));
    fs::permissions(elsewhere(), fs::perms(0777));
  }

  fs::path share() const { return root_.path() / "share"; }
  fs::path devices() const { return root_.path() / "devices"; }
  fs::path elsewhere() const { return root_.path() / "elsewhere"; }
  fs::path image() const { return devices() / "image"; }

  uid_t uid_of(runner who) const { return who == runner::root ? 0 : operator_uid; }

  void make_share(const directory_kind &kind) const {
    ASSERT_EQ(chown(share().c_str(), kind.owner, kind.group), 0);
    fs::permissions(share(), kind.mode);
  }

  // A file of `owner`'s with `bytes` and `mode`.
  static void make_file(const fs::path &path, const std::string &bytes, uid_t owner, gid_t group,
                        fs::perms mode) {
    write_bytes(path, bytes);
    ASSERT_EQ(chown(path.c_str(), owner, group), 0);
    fs::permissions(path, mode);
  }

  // What the other user leaves for a run of `who` on `device`.
  void plant(planted what, runner who, const std::string &device) const {
    const fs::path backup = share() / "misc_backup";
    const fs::path record = share() / ".misc_backup.pending";
    const uid_t self = uid_of(who);
    switch (what) {
    case planted::forged_record_of_anything:
      make_file(backup, theirs_, other_uid, other_uid, fs::perms(0644));
      make_file(record, forged_record(device, backup, theirs_, true), other_uid, other_uid,
                fs::perms(0644));
      break;
    case planted::forged_record_of_the_field:
      make_file(backup, stamped(former_, their_version), other_uid, other_uid, fs::perms(0644));
      make_file(record, forged_record(device, backup, stamped(former_, their_version), false),
                other_uid, other_uid, fs::perms(0644));
      break;
    case planted::their_backup:
      make_file(backup, theirs_, other_uid, other_uid, fs::perms(0644));
      break;
    case planted::linked_lock_files:
    case planted::moved_lock_files: {
      // The lock files that this user's runs left open to all in other directories.
      for (const char *name : {"copy_lock", "record_lock"}) {
        make_file(elsewhere() / name, "", self, self, fs::perms(0666));
      }
      fs::create_hard_link(elsewhere() / "copy_lock", backup);
      fs::create_hard_link(elsewhere() / "record_lock", record);
      write_bytes(backup, theirs_);
      write_bytes(record, forged_record(device, backup, theirs_, true));
      if (what == planted::moved_lock_files) {
        fs::remove(elsewhere() / "copy_lock");
        fs::remove(elsewhere() / "record_lock");
      }
      break;
    }
    case planted::lock_file_linked_to_a_file:
      make_file(elsewhere() / "station.conf", "line 7\n", self, line_group, fs::perms(0660));
      fs::create_hard_link(elsewhere() / "station.conf", share() / ".misc_backup.lock");
      break;
    }
  }

  run_result run(program which, runner who, const std::string &device) const {
    std::vector<std::string> wrapper;
    fs::path tool = built_tool();
    if (who == runner::operator_user) {
      wrapper = {"setpriv", "--reuid=" + std::to_string(operator_uid),
                 "--regid=" + std::to_string(operator_uid),
                 "--groups=" + std::to_string(line_group)};
      tool = tool_copy_in(tool_home_.path());
    }
    std::vector<std::string> args = {"-d", device};
    if (which == program::stamp) {
      args.insert(args.end(), {"-s", version});
      return run_tool(share(), args, wrapper, tool);
    }
    if (which == program::restore_whole) {
      args.insert(args.begin(), "--whole");
    }
    return run_restore(share(), args, wrapper, tool);
  }

  scratch_directory root_;
  scratch_directory tool_home_;
  const std::string former_ = device_pattern(device_size);
  const std::string theirs_ = std::string(device_size, 'X');
};

// Why the run refuses, in its words, where it reads something planted; none otherwise.
std::optional<std::string> refused_for(planted what, program which, uid_t self) {
  const std::string owner = "it belongs to uid " + std::to_string(other_uid) + ", not to uid " +
                            std::to_string(self) +
                            ", who runs this, so another user could have written it";
  switch (what) {
  case planted::forged_record_of_anything:
  case planted::forged_record_of_the_field:
    return ".misc_backup.pending is not trusted: " + owner;
  case planted::their_backup:
    if (which == program::stamp) {
      return std::nullopt;
    }
    return "misc_backup is not trusted: " + owner;
  case planted::linked_lock_files:
    return ".misc_backup.pending is not trusted: it has 2 names, so another user could have "
           "written it through another one";
  case planted::moved_lock_files:
    return ".misc_backup.pending is not trusted: its mode 0666 lets users other than its "
           "owner, uid " +
           std::to_string(self) + ", write it";
  case planted::lock_file_linked_to_a_file:
    return std::nullopt;
  }
  return std::nullopt;
}

// A restore's first line and last, where it refuses for `why`.
std::string restore_refusal(const std::string &device, const std::string &why) {
  return "Device specified is: " + device + "\nError: misc_backup was not put back onto " + device +
         ": " + why + "\n" + open_backup;
}

// How a run that reads nothing planted ends: as in a directory of its own.
struct ordinary_end {
  std::string err;
  int status;
  bool stamped; // the device stamped, and misc_backup the run's own copy
};

ordinary_end ordinary_end_of(planted what, const directory_kind &kind, runner who, program which,
                             const std::string &device) {
  if (which != program::stamp) {
    return {restore_refusal(device,
                            "there is no misc_backup file in this directory that can be read. "
                            "Nothing was changed; run verstamp-restore in the directory that "
                            "holds the device's misc_backup."),
            255, false};
  }
  // In a sticky directory only root may replace another user's file.
  if (what == planted::their_backup && kind.mode == fs::perms(01777) && who != runner::root) {
    return {announced(device, version) + open_backup, 255, false};
  }
  return {announced(device, version), 0, true};
}

using planted_case = std::tuple<planted, directory_kind, runner, program>;

void PrintTo(const planted_case &row, std::ostream *out) {
  *out << name_of(std::get<0>(row)) << " in a " << std::get<1>(row).name << " directory";
}

class PlantedFileTest : public OtherUsersFiles, public testing::WithParamInterface<planted_case> {};

TEST_P(PlantedFileTest, NeverReachesTheDevice) {
  if (const std::string missing = missing_root(); !missing.empty()) {
    GTEST_SKIP() << missing << " to run the tool as other users";
  }
  const auto [what, kind, who, which] = GetParam();
  make_share(kind);
  make_file(image(), former_, uid_of(who), uid_of(who), fs::perms(0600));
  plant(what, who, image());
  std::map<std::string, file_state> expected = files_in(share());
  const std::map<std::string, file_state> elsewhere_before = files_in(elsewhere());

  const run_result result = run(which, who, image());

  std::map<std::string, file_state> after = files_in(share());
  EXPECT_EQ(files_in(elsewhere()), elsewhere_before);
  EXPECT_EQ(result.out, "");
  if (what != planted::lock_file_linked_to_a_file) {
    after.erase(".misc_backup.lock"); // the run's own, made before it looks
  }
  if (const std::optional<std::string> why = refused_for(what, which, uid_of(who))) {
    const std::string first_line = "Error: " + *why + what_to_do(*why) + "\n";
    EXPECT_EQ(result.err, which == program::stamp
                              ? announced(image(), version) + first_line + open_backup
                              : restore_refusal(image(), *why + what_to_do(*why)));
    EXPECT_EQ(result.status, 255);
    EXPECT_TRUE(read_bytes(image()) == former_);
    EXPECT_EQ(after, expected);
    return;
  }
  const ordinary_end end = ordinary_end_of(what, kind, who, which, image());
  EXPECT_EQ(result.err, end.err);
  EXPECT_EQ(result.status, end.status);
  EXPECT_TRUE(read_bytes(image()) == (end.stamped ? stamped(former_, version) : former_));
  if (end.stamped) {
    ASSERT_EQ(after.count("misc_backup"), 1u);
    expected["misc_backup"] = {former_, uid_of(who), after["misc_backup"].group, 0600};
  }
  EXPECT_EQ(after, expected);
}

std::string case_name(const testing::TestParamInfo<planted_case> &info) {
  const auto [what, kind, who, which] = info.param;
  return name_of(what) + "_in_" + kind.name + (who == runner::root ? "_by_root_" : "_by_user_") +
         name_of(which);
}

INSTANTIATE_TEST_SUITE_P(
    Shares, PlantedFileTest,
    testing::Combine(testing::ValuesIn(plants), testing::ValuesIn(directory_kinds),
                     testing::Values(runner::root, runner::operator_user),
                     testing::Values(program::stamp, program::restore, program::restore_whole)),
    case_name);

// A loop device over the image, in a world-writable directory: a block device's record is
// forged from its node's numbers.
using loop_case = std::tuple<planted, program>;

void PrintTo(const loop_case &row, std::ostream *out) {
  *out << name_of(std::get<0>(row)) << " by " << name_of(std::get<1>(row));
}

class PlantedFileOnALoopDeviceTest : public OtherUsersFiles,
                                     public testing::WithParamInterface<loop_case> {};

TEST_P(PlantedFileOnALoopDeviceTest, NeverReachesTheDevice) {
  if (const std::string missing = missing_loop_devices(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  const auto [what, which] = GetParam();
  make_share(directory_kinds[0]);
  make_file(image(), former_, 0, 0, fs::perms(0600));
  const loop_device loop(image(), false);
  plant(what, runner::root, loop.path());
  const std::map<std::string, file_state> before = files_in(share());

  const run_result result = run(which, runner::root, loop.path());

  std::map<std::string, file_state> after = files_in(share());
  after.erase(".misc_backup.lock");
  const std::optional<std::string> why = refused_for(what, which, 0);
  if (!why) {
    EXPECT_EQ(result.err, announced(loop.path(), version));
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(read_bytes(loop.path()) == stamped(former_, version));
    EXPECT_TRUE(after["misc_backup"] == (file_state{former_, 0, 0, 0600}));
    return;
  }
  EXPECT_EQ(result.err, which == program::stamp
                            ? announced(loop.path(), version) + "Error: " + *why +
                                  what_to_do(*why) + "\n" + open_backup
                            : restore_refusal(loop.path(), *why + what_to_do(*why)));
  EXPECT_EQ(result.status, 255);
  EXPECT_TRUE(read_bytes(loop.path()) == former_);
  EXPECT_EQ(after, before);
}

std::string loop_case_name(const testing::TestParamInfo<loop_case> &info) {
  return name_of(std::get<0>(info.param)) + "_by_" + name_of(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(
    Shares, PlantedFileOnALoopDeviceTest,
    testing::Combine(testing::Values(planted::forged_record_of_anything, planted::their_backup),
                     testing::Values(program::stamp, program::restore, program::restore_whole)),
    loop_case_name);

// The process, other than this one, that holds `file` open for writing; 0 while none does.
pid_t writer_of(const fs::path &file) {
  for (const auto &process : fs::directory_iterator("/proc")) {
    const std::string pid = process.path().filename();
    std::error_code error;
    if (pid.find_first_not_of("0123456789") != std::string::npos || std::stoi(pid) == getpid()) {
      continue;
    }
    for (const auto &fd : fs::directory_iterator(process.path() / "fd", error)) {
      if (fs::read_symlink(fd.path(), error) != file || error) {
        continue;
      }
      const std::string info =
          read_bytes(process.path() / "fdinfo" / fd.path().filename().string());
      const std::size_t at = info.find("flags:");
      if (at != std::string::npos &&
          (std::stoul(info.substr(at + 6), nullptr, 8) & O_ACCMODE) == O_RDWR) {
        return static_cast<pid_t>(std::stoi(pid));
      }
    }
  }
  return 0;
}

// `bytes` with bytes 512 to 1023 of the first chunk rewritten and bytes 1024 to 1055 made
// into the stripe that brings XXH64's four lanes back to what they were, so that the
// chunk's XXH64 (seed 0) stays the same.
std::string rewritten_keeping_xxh64(std::string bytes, std::size_t chunk) {
  constexpr std::uint64_t prime1 = 0x9E3779B185EBCA87ULL;
  constexpr std::uint64_t prime2 = 0xC2B2AE3D27D4EB4FULL;
  const auto lanes_after = [&](const std::string &data, std::size_t stripes) {
    std::array<std::uint64_t, 4> lane = {prime1 + prime2, prime2, 0, 0 - prime1};
    for (std::size_t stripe = 0; stripe < stripes; ++stripe) {
      for (std::size_t i = 0; i < 4; ++i) {
        std::uint64_t input = 0;
        std::memcpy(&input, data.data() + stripe * 32 + i * 8, 8);
        lane[i] += input * prime2;
        lane[i] = (lane[i] << 31) | (lane[i] >> 33);
        lane[i] *= prime1;
      }
    }
    return lane;
  };
  std::uint64_t inverse = prime2; // of prime2, modulo 2^64, by Newton's steps
  for (int step = 0; step < 6; ++step) {
    inverse *= 2 - prime2 * inverse;
  }
  std::string changed = bytes;
  changed.replace(512, 512, 512, 'E');
  const std::array<std::uint64_t, 4> wanted = lanes_after(bytes, 32);
  const std::array<std::uint64_t, 4> got = lanes_after(changed, 32);
  for (std::size_t i = 0; i < 4; ++i) {
    std::uint64_t input = 0;
    std::memcpy(&input, bytes.data() + 1024 + i * 8, 8);
    input += (wanted[i] - got[i]) * inverse;
    std::memcpy(changed.data() + 1024 + i * 8, &input, 8);
  }
  EXPECT_EQ(XXH64(changed.data(), chunk, 0), XXH64(bytes.data(), chunk, 0));
  EXPECT_NE(changed.substr(0, chunk), bytes.substr(0, chunk));
  return changed;
}

// How misc_backup is changed between the restore's comparison and its write.
struct later_change {
  const char *name;
  std::string (*changed)(const std::string &former);
};

const later_change later_changes[] = {
    {"a_block_rewritten",
     [](const std::string &former) {
       std::string changed = former;
       changed.replace(8192, 4096, 4096, 'X');
       return changed;
     }},
    {"a_change_that_keeps_the_chunks_xxh64",
     [](const std::string &former) { return rewritten_keeping_xxh64(former, 128 << 10); }},
};

class LaterChangeTest : public OtherUsersFiles, public testing::WithParamInterface<later_change> {};

// What a restore compared is what it writes: misc_backup changed after the comparison (by
// anyone who may write it, here its owner) is refused, not written, however it is changed.
TEST_P(LaterChangeTest, BackupChangedAfterTheComparisonIsNotWritten) {
  if (system("command -v strace >/dev/null") != 0) {
    GTEST_SKIP() << "no strace on this machine to hold the restore before its write";
  }
  const fs::path backup = share() / "misc_backup";
  make_file(backup, former_, geteuid(), getegid(), fs::perms(0600));
  make_file(image(), stamped(former_, version), geteuid(), getegid(), fs::perms(0600));
  run_result result;
  // The device's second open is the one for writing, after the comparison.
  std::thread restore([&] {
    result = run_restore(share(), {"--whole", "-d", image()},
                         under_strace({"-o", "/dev/null", "-P", image(), "-e", "trace=openat", "-e",
                                       "inject=openat:delay_exit=2000000:when=2"}));
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (writer_of(image()) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  write_bytes(backup, GetParam().changed(former_));
  restore.join();
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "Device specified is: " + image().string() + "\nError reading backup file.\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(read_bytes(image()) == stamped(former_, version));
}

INSTANTIATE_TEST_SUITE_P(Changes, LaterChangeTest, testing::ValuesIn(later_changes),
                         [](const testing::TestParamInfo<later_change> &row) {
                           return std::string(row.param.name);
                         });

// An access control list that lets another user write misc_backup: its mask shows in the
// group bits, and the copy is refused.
TEST_F(OtherUsersFiles, BackupThatAnAccessControlListLetsOthersWriteIsRefused) {
  const fs::path backup = share() / "misc_backup";
  make_file(backup, former_, geteuid(), getegid(), fs::perms(0600));
  make_file(image(), stamped(former_, version), geteuid(), getegid(), fs::perms(0600));
  // The kernel's form of "user::rw-,user:1001:rw-,group::---,mask::rw-,other::---".
  struct acl_entry {
    std::uint16_t tag;
    std::uint16_t permissions;
    std::uint32_t id;
  };
  constexpr std::uint32_t any = 0xffffffff;
  const std::uint32_t version_2 = 2;
  const acl_entry list[] = {
      {0x01, 6, any}, {0x02, 6, other_uid}, {0x04, 0, any}, {0x10, 6, any}, {0x20, 0, any}};
  std::string value(reinterpret_cast<const char *>(&version_2), sizeof version_2);
  value.append(reinterpret_cast<const char *>(list), sizeof list);
  if (setxattr(backup.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) != 0) {
    GTEST_SKIP() << "no access control lists on the file system of " << backup;
  }
  const run_result result = run_restore(share(), {"-d", image()});
  EXPECT_EQ(result.err,
            restore_refusal(image(), "misc_backup is not trusted: its mode 0660 lets users other "
                                     "than its owner, uid " +
                                         std::to_string(geteuid()) + ", write it" +
                                         what_to_do("misc_backup")));
  EXPECT_EQ(result.status, 255);
  EXPECT_TRUE(read_bytes(image()) == stamped(former_, version));
}

// A file system that shows every file as one user's with one mode (FAT mounted with uid=,
// a share that maps owners) cannot tell who wrote a file: a file of this run's shows
// what this user's files look like there, and misc_backup is judged by that.
TEST_F(OtherUsersFiles, ShareThatShowsOneOwnerIsJudgedByTheRunsOwnFile) {
  if (const std::string missing = missing_fusepy_mounts(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  make_file(image(), stamped(former_, version), 0, 0, fs::perms(0600));
  write_bytes(root_.path() / "former", former_);
  const std::string script = std::string(start_fuse_sh) + R"(
    work=$0/share/work
    mkdir "$work" || exit 90
    start_fuse "$work" /usr/bin/python3 "$1" "$work" 0 1000 || exit 91
    shift
    cp "$0/former" "$work/misc_backup" || exit 92
    cd "$work" || exit 93
    "$@"
    status=$?
    cd / && stop_fuse "$work"
    exit $status
  )";
  const run_result result = run_restore(share(), {"-d", image()},
                                        {"unshare", "-m", "--propagation", "private", "sh", "-c",
                                         script, root_.path().string(), FUSE_FAT_LIKE});
  EXPECT_EQ(result.out, "misc_backup is back on " + image().string() + ".\n");
  EXPECT_EQ(result.err, "Device specified is: " + image().string() + "\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(read_bytes(image()) == former_);
}

} // namespace
