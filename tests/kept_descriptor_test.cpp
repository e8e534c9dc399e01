// SPDX-License-Identifier: Apache-2.0
// Another user who once could write a file keeps that right through a descriptor opened
// then, whatever the file's owner and mode say later; and whoever writes a file can change
// it so that a checksum of it stays the same. None of their bytes may reach the device:
// a file the tool trusts was never writable by anyone else, what a run checked is what it
// writes, and the device's path leads through no link of theirs. Each case runs on a file
// system of its own kind, in a private mount namespace.
#include "tests/tool_runner.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr uid_t user_uid = 1000;     // the running user, where it is not root
constexpr uid_t attacker_uid = 1001; // who cannot read the device, and writes the share
constexpr gid_t line_group = 1002;   // a group both are in
constexpr std::size_t device_size = 256 << 10;
const std::string version = "2.0.0-rc1";

enum class file_system { tmpfs, ext4, xfs, btrfs };
enum class runner { root, user };

struct file_system_kind {
  file_system kind;
  const char *name;
  const char *mkfs; // the command that makes it on an image, none for tmpfs
};

constexpr std::array<file_system_kind, 4> file_systems = {{
    {file_system::tmpfs, "tmpfs", nullptr},
    {file_system::ext4, "ext4", "mkfs.ext4 -q -F"},
    {file_system::xfs, "xfs", "mkfs.xfs -q -f"},
    {file_system::btrfs, "btrfs", "mkfs.btrfs -q -f"},
}};

std::string owner_text(uid_t owner, uid_t self) {
  return "it belongs to uid " + std::to_string(owner) + ", not to uid " + std::to_string(self) +
         ", who runs this, so another user could have written it";
}

std::string mode_text(mode_t mode, uid_t self) {
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
  return std::string("its mode ") + octal + " lets users other than its owner, uid " +
         std::to_string(self) + ", write it";
}

// The whole refusal of an untrusted `name` for `why`, as the refusal writes it.
std::string untrusted(const std::string &name, const std::string &why) {
  return name + " is not trusted: " + why +
         ". Nothing was changed; check it, then put a copy of your own, which only you can "
         "write, in its place ((umask 077 && cp " +
         name + " " + name + ".new) && mv " + name + ".new " + name + "), then run again.";
}

std::string restore_refusal(const std::string &device, const std::string &why,
                            const std::string &last = "Error opening backup file.\n") {
  return "Device specified is: " + device + "\nError: misc_backup was not put back onto " + device +
         ": " + why + "\n" + last;
}

mode_t mode_of(const fs::path &path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

uid_t owner_of(const fs::path &path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status.st_uid;
}

// A process of `uid`'s that opened `file` for writing and holds the descriptor, to write
// through it when told, whatever becomes of the file's name, owner and mode meanwhile.
class kept_descriptor {
public:
  kept_descriptor(const fs::path &file, uid_t uid) {
    int ready[2];
    int told[2];
    if (pipe(ready) != 0 || pipe(told) != 0) {
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(told[1]);
      const gid_t groups[] = {line_group};
      const int fd = setgroups(1, groups) == 0 && setgid(uid) == 0 && setuid(uid) == 0
                         ? open(file.c_str(), O_RDWR | O_CLOEXEC)
                         : -1;
      const char opened = fd >= 0 ? 'y' : 'n';
      (void)!::write(ready[1], &opened, 1);
      std::string bytes;
      char buffer[65536];
      for (ssize_t got; (got = ::read(told[0], buffer, sizeof buffer)) > 0;) {
        bytes.append(buffer, static_cast<std::size_t>(got));
      }
      const bool written =
          fd >= 0 &&
          pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()) &&
          fsync(fd) == 0;
      _exit(written ? 0 : 1);
    }
    ::close(ready[1]);
    ::close(told[0]);
    told_ = told[1];
    char opened = 'n';
    opened_ = ::read(ready[0], &opened, 1) == 1 && opened == 'y';
    ::close(ready[0]);
  }
  ~kept_descriptor() {
    if (told_ >= 0) {
      ::close(told_);
    }
    if (pid_ > 0) {
      waitpid(pid_, nullptr, 0);
    }
  }
  kept_descriptor(const kept_descriptor &) = delete;
  kept_descriptor &operator=(const kept_descriptor &) = delete;

  bool opened() const { return opened_; }

  // Writes `bytes` at the file's start through the kept descriptor; whether it could.
  bool write(const std::string &bytes) {
    const bool sent =
        ::write(told_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(told_);
    told_ = -1;
    int status = 0;
    const bool ended = waitpid(std::exchange(pid_, -1), &status, 0) > 0;
    return sent && ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

private:
  pid_t pid_ = -1;
  int told_ = -1;
  bool opened_ = false;
};

void PrintTo(const file_system_kind &kind, std::ostream *out) {
  *out << kind.name;
}

// A fresh file system of one kind, mounted for this test process alone, with a device
// directory that only the running user reaches and a share that the attacker owns.
class KeptDescriptorTest : public testing::TestWithParam<std::tuple<file_system_kind, runner>> {
protected:
  void SetUp() override {
    if (const std::string missing = missing_private_mounts(); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
    const file_system_kind &kind = std::get<0>(GetParam());
    if (kind.mkfs != nullptr &&
        std::system(("command -v " +
                     std::string(kind.mkfs).substr(0, std::string(kind.mkfs).find(' ')) +
                     " >/dev/null")
                        .c_str()) != 0) {
      GTEST_SKIP() << "no " << kind.name << " tools on this machine";
    }
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "no private mount namespace for this process";
    }
    fs::permissions(scratch_.path(), fs::perms(0755)); // for the user to reach the mount
    fs::create_directory(mounted());
    if (kind.mkfs == nullptr) {
      ASSERT_EQ(mount("tmpfs", mounted().c_str(), "tmpfs", 0, "size=32m,mode=0755"), 0);
    } else {
      const fs::path image = scratch_.path() / "fs.img";
      shell("truncate -s 320M " + image.string() + " && " + kind.mkfs + " " + image.string() +
            " >/dev/null && mount -o loop " + image.string() + " " + mounted().string() +
            " && chmod 0755 " + mounted().string());
    }
    fs::create_directory(devices());
    fs::create_directory(share());
    ASSERT_EQ(chown(devices().c_str(), self(), self()), 0);
    fs::permissions(devices(), fs::perms(0700));
    ASSERT_EQ(chown(share().c_str(), attacker_uid, line_group), 0);
    fs::permissions(share(), fs::perms(0777));
    make_file(device(), former_, self(), fs::perms(0600));
  }

  void TearDown() override {
    if (fs::exists(mounted())) {
      umount2(mounted().c_str(), MNT_DETACH);
    }
  }

  fs::path mounted() const { return scratch_.path() / "mnt"; }
  fs::path devices() const { return mounted() / "devices"; }
  fs::path share() const { return mounted() / "share"; }
  fs::path device() const { return devices() / "dev.img"; }
  uid_t self() const { return std::get<1>(GetParam()) == runner::root ? 0 : user_uid; }

  static void make_file(const fs::path &path, const std::string &bytes, uid_t owner, fs::perms mode,
                        gid_t group = static_cast<gid_t>(-1)) {
    write_bytes(path, bytes);
    ASSERT_EQ(chown(path.c_str(), owner, group == static_cast<gid_t>(-1) ? owner : group), 0);
    fs::permissions(path, mode);
  }

  std::vector<std::string> as_self() const {
    if (self() == 0) {
      return {};
    }
    return {"setpriv", "--reuid=" + std::to_string(user_uid), "--regid=" + std::to_string(user_uid),
            "--groups=" + std::to_string(line_group)};
  }
  const fs::path &tool() {
    if (tool_.empty()) {
      tool_ = self() == 0 ? built_tool() : tool_copy_in(tool_home_.path());
    }
    return tool_;
  }

  run_result stamp(const std::string &device_path) {
    return run_tool(share(), {"-d", device_path, "-s", version}, as_self(), tool());
  }
  run_result restore(const std::vector<std::string> &args) {
    return run_restore(share(), args, as_self(), tool());
  }

  scratch_directory scratch_;
  scratch_directory tool_home_;
  fs::path tool_;
  const std::string former_ = device_pattern(device_size);
  const std::string theirs_ = std::string(device_size, 'X');
};

// The lock file that the user's run made open to all is held open by the attacker; the
// share's owner makes it private, and the user's next run must not narrow the lock to a
// file that looks like no one else's. Renamed to misc_backup or to the record, and written
// through the kept descriptor, it is refused.
TEST_P(KeptDescriptorTest, LockFileHeldOpenIsNeverTrusted) {
  ASSERT_EQ(stamp(device()).status, 0);
  const fs::path lock = share() / ".misc_backup.lock";
  const mode_t lock_mode = mode_of(lock);
  const uid_t lock_owner = owner_of(lock);
  EXPECT_EQ(lock_mode, 0666u);
  EXPECT_EQ(lock_owner,
            self() == 0 ? attacker_uid : user_uid); // root gives it to the share's owner
  kept_descriptor as_misc_backup(lock, attacker_uid);
  ASSERT_TRUE(as_misc_backup.opened());

  fs::permissions(share(), fs::perms(0755)); // by its owner
  restore({"-d", device()});
  EXPECT_EQ(mode_of(lock), lock_mode);
  EXPECT_EQ(owner_of(lock), lock_owner);

  fs::rename(lock, share() / "misc_backup");
  ASSERT_TRUE(as_misc_backup.write(theirs_));
  fs::permissions(share(), fs::perms(0777));
  const std::string device_before = read_bytes(device());
  const std::string why =
      lock_owner == self() ? mode_text(0666, self()) : owner_text(attacker_uid, self());
  const run_result result = restore({"--whole", "-d", device()});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, restore_refusal(device(), untrusted("misc_backup", why)));
  EXPECT_EQ(result.status, 255);
  EXPECT_TRUE(read_bytes(device()) == device_before);
}

// The refusal's advice, done as it says, makes a new file: the attacker's descriptor on
// the old one writes nothing that the restore then puts back.
TEST_P(KeptDescriptorTest, RefusalsAdviceLeavesTheKeptDescriptorOut) {
  const fs::path backup = share() / "misc_backup";
  // A copy of the user's that the line's group may write, held open by the attacker.
  make_file(backup, former_, self(), fs::perms(0664), line_group);
  make_file(device(), stamped(former_, version), self(), fs::perms(0600));
  kept_descriptor writer(backup, attacker_uid);
  ASSERT_TRUE(writer.opened());

  const run_result refused = restore({"--whole", "-d", device()});
  EXPECT_EQ(refused.err,
            restore_refusal(device(), untrusted("misc_backup", mode_text(0664, self()))));
  ASSERT_EQ(refused.status, 255);
  const std::size_t from = refused.err.find("in its place (") + 14;
  const std::string advice = refused.err.substr(from, refused.err.find("), then run") - from);
  std::string as_the_user;
  for (const std::string &word : as_self()) {
    as_the_user += word + " ";
  }
  ASSERT_EQ(std::system(
                (as_the_user + "sh -c 'cd \"$0\" && " + advice + "' " + share().string()).c_str()),
            0)
      << advice;
  EXPECT_EQ(mode_of(backup), 0600u);

  ASSERT_TRUE(writer.write(theirs_)); // into the old file, which no name holds now
  const run_result result = restore({"--whole", "-d", device()});
  EXPECT_EQ(result.out, "misc_backup is back on " + device().string() + ".\n");
  EXPECT_EQ(result.err, "Device specified is: " + device().string() + "\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(read_bytes(device()) == former_);
}

// An empty file of the user's, renamed into the share as the lock file, keeps its mode:
// only the run that made a file changes it.
TEST_P(KeptDescriptorTest, FoundLockFileKeepsItsModeAndOwner) {
  const fs::path lock = share() / ".misc_backup.lock";
  make_file(lock, "", self(), fs::perms(0644));
  const run_result result = restore({"-d", device()});
  EXPECT_EQ(result.err,
            restore_refusal(device(), "there is no misc_backup file in this directory that can be "
                                      "read. Nothing was changed; run verstamp-restore in the "
                                      "directory that holds the device's misc_backup."));
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(mode_of(lock), 0644u);
  EXPECT_EQ(owner_of(lock), self());
}

// The device named through a symbolic link in the share: followed where root or the user
// owns it, refused where the attacker does, before anything is made.
TEST_P(KeptDescriptorTest, DevicePathThroughAnotherUsersLinkIsRefused) {
  const fs::path archive = devices() / "archive.img";
  make_file(archive, former_, self(), fs::perms(0600));
  const fs::path link = share() / "dev.img";
  const std::string board_copy(device_size, 'B');
  for (const uid_t link_owner : {attacker_uid, uid_t{0}, self()}) {
    for (const bool whole_restore : {false, true}) {
      SCOPED_TRACE("link of uid " + std::to_string(link_owner) +
                   (whole_restore ? ", restore --whole" : ", stamp"));
      fs::remove_all(share());
      fs::create_directory(share());
      ASSERT_EQ(chown(share().c_str(), attacker_uid, line_group), 0);
      fs::permissions(share(), fs::perms(0777));
      make_file(archive, former_, self(), fs::perms(0600));
      fs::create_symlink(archive, link);
      ASSERT_EQ(lchown(link.c_str(), link_owner, link_owner), 0);
      if (whole_restore) {
        make_file(share() / "misc_backup", board_copy, self(), fs::perms(0600));
      }
      const run_result result = whole_restore ? restore({"--whole", "-d", link}) : stamp(link);
      if (link_owner == attacker_uid) {
        const std::string why = link.string() + " is a symbolic link of uid " +
                                std::to_string(attacker_uid) + ", not of root or of uid " +
                                std::to_string(self()) +
                                ", who runs this, so another user could point it at any file. "
                                "Nothing was changed; name the device by a path without it, "
                                "then run again.";
        EXPECT_EQ(result.err, whole_restore
                                  ? restore_refusal(link, why, "Error opening input file.\n")
                                  : announced(link, version) + "Error: " + why +
                                        "\nError opening input file.\n");
        EXPECT_EQ(result.status, 255);
        EXPECT_TRUE(read_bytes(archive) == former_);
        EXPECT_FALSE(fs::exists(share() / ".misc_backup.lock"));
        continue;
      }
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_TRUE(read_bytes(archive) == (whole_restore ? board_copy : stamped(former_, version)));
    }
  }
}

std::string case_name(const testing::TestParamInfo<std::tuple<file_system_kind, runner>> &info) {
  return std::string(std::get<0>(info.param).name) +
         (std::get<1>(info.param) == runner::root ? "_by_root" : "_by_a_user");
}

INSTANTIATE_TEST_SUITE_P(FileSystems, KeptDescriptorTest,
                         testing::Combine(testing::ValuesIn(file_systems),
                                          testing::Values(runner::root, runner::user)),
                         case_name);

// A record of the user's own whose length no device has is refused as any record that
// fits no device, by both programs, and sizes nothing.
class AbsurdRecordLengthTest : public testing::TestWithParam<std::tuple<const char *, bool>> {};

TEST_P(AbsurdRecordLengthTest, IsRefusedNotAborted) {
  const auto [length, by_the_stamp] = GetParam();
  const scratch_directory dir;
  const fs::path device = dir.path() / "dev.img";
  const std::string former = device_pattern(device_size);
  write_bytes(device, former);
  write_bytes(dir.path() / "misc_backup", former);
  struct stat status {};
  ASSERT_EQ(stat(device.c_str(), &status), 0);
  struct stat backup {};
  ASSERT_EQ(stat((dir.path() / "misc_backup").c_str(), &backup), 0);
  const auto numbers = [](dev_t number) {
    return std::to_string(major(number)) + ":" + std::to_string(minor(number));
  };
  write_bytes(dir.path() / ".misc_backup.pending",
              "device: " + device.string() + "\nkind: image file\nidentity: file " +
                  numbers(status.st_dev) + " inode " + std::to_string(status.st_ino) +
                  "\nlength: " + length + "\nmay change: bytes 0 to 4095\nversion: " + version +
                  "\nbackup: misc_backup, file " + numbers(backup.st_dev) + " inode " +
                  std::to_string(backup.st_ino) + ", " + length + " bytes\nbackup digest: 0\n");
  fs::permissions(dir.path() / ".misc_backup.pending", fs::perms(0600));
  fs::permissions(dir.path() / "misc_backup", fs::perms(0600));
  const run_result result = by_the_stamp ? run_tool(dir.path(), {"-d", device, "-s", version})
                                         : run_restore(dir.path(), {"-d", device});
  const bool parses = std::string(length) != "18446744073709551616";
  const std::string refusal =
      parses ? unfinished_refusal_naming(device) : std::string(unfinished_refusal);
  EXPECT_EQ(result.err, by_the_stamp
                            ? announced(device, version) + refusal
                            : "Device specified is: " + device.string() +
                                  "\nError: misc_backup was not put back onto " + device.string() +
                                  ": the unfinished write-back recorded in this "
                                  "directory was not onto this device, or the device "
                                  "or misc_backup changed since.\n" +
                                  refusal);
  EXPECT_EQ(result.status, 255);
  EXPECT_TRUE(read_bytes(device) == former);
}

INSTANTIATE_TEST_SUITE_P(Lengths, AbsurdRecordLengthTest,
                         testing::Combine(testing::Values("9223372036854775808",
                                                          "18446744073709551615",
                                                          "18446744073709551616"),
                                          testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<const char *, bool>> &row) {
                           return std::string("length_") + std::get<0>(row.param) +
                                  (std::get<1>(row.param) ? "_by_the_stamp" : "_by_the_restore");
                         });

} // namespace
