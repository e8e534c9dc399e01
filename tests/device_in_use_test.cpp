// SPDX-License-Identifier: Apache-2.0
// What the tool refuses to open or to write, whatever the user names: a block device that
// the system itself uses, and character devices that are not raw flash or UBI, which
// are never even opened (opening a serial port or a watchdog is not harmless).
#include "tests/tool_runner.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string version = "2.0.0-rc1";
const std::string open_input = "Error opening input file.\n";

class DeviceInUseTest : public testing::Test {
protected:
  void SetUp() override {
    if (const std::string missing = missing_private_mounts(); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
    if (const std::string missing = missing_loop_devices(); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
    if (std::system("command -v mkfs.ext4 addpart >/dev/null") != 0) {
      GTEST_SKIP() << "no mkfs.ext4 or addpart on this machine";
    }
    fs::create_directory(dir() / "mnt");
    fs::create_directory(dir() / "work");
  }
  const fs::path &dir() const { return directory_.path(); }
  // Runs the tool on `device` in "work" after `setup` (a shell script, "$1" the mount
  // point) ran in a private mount namespace.
  run_result stamp_after(const std::string &device, const std::string &setup) const {
    return run_tool(dir() / "work", {"-d", device, "-s", version},
                    {"unshare", "-m", "--propagation", "private", "sh", "-c",
                     setup + R"( && shift && exec "$@")", "sh", (dir() / "mnt").string()});
  }

  scratch_directory directory_;
};

// Writing under a mounted file system would corrupt what it keeps in memory.
TEST_F(DeviceInUseTest, MountedLoopDeviceIsRefusedBeforeAnythingIsMade) {
  shell("truncate -s 8M " + (dir() / "disk").string() + " && mkfs.ext4 -q -F " +
        (dir() / "disk").string());
  const std::string before = read_bytes(dir() / "disk");
  const loop_device loop(dir() / "disk", false);
  const run_result result = stamp_after(loop.path(), "mount \"" + loop.path() + "\" \"$1\"");
  EXPECT_EQ(result.err, announced(loop.path(), version) + "Error: " + loop.path() +
                            " is in use: a file system on it is mounted at " +
                            (dir() / "mnt").string() +
                            ". Nothing was changed; unmount it, then run again.\n" + open_input);
  EXPECT_EQ(result.status, 255);
  // The mount itself writes its superblock; the boot area before it is the tool's to touch.
  EXPECT_EQ(read_bytes(dir() / "disk").substr(0, 1024), before.substr(0, 1024));
  EXPECT_TRUE(entries(dir() / "work").empty());
}

// A disk whose partition is mounted is stamped: the field lies before the partition.
TEST_F(DeviceInUseTest, DiskWhosePartitionIsMountedIsStamped) {
  shell("truncate -s 8M " + (dir() / "disk").string());
  const std::string path = shell("losetup -fP --show " + (dir() / "disk").string());
  const std::string loop = path.substr(0, path.find('\n'));
  shell("addpart " + loop + " 1 2048 8192 && mkfs.ext4 -q -F " + loop + "p1");
  const std::string before = read_bytes(dir() / "disk");
  const run_result result = stamp_after(loop, "mount \"" + loop + "p1\" \"$1\"");
  shell("losetup -d " + loop);
  EXPECT_EQ(result.err, announced(loop, version));
  EXPECT_EQ(result.status, 0);
  // The mounted partition, from 1 MiB on, is its file system's; what lies before it is
  // the tool's.
  const std::size_t partition = 1 << 20;
  EXPECT_TRUE(read_bytes(dir() / "disk").substr(0, partition) ==
              stamped(before, version).substr(0, partition));
  EXPECT_TRUE(read_bytes(dir() / "work" / "misc_backup").substr(0, partition) ==
              before.substr(0, partition));
}

// A file system mounted from `device` in a mount namespace of its own, which this test's
// /proc/self/mountinfo does not show, until the end of its scope.
class mounted_elsewhere {
public:
  mounted_elsewhere(const std::string &device, const fs::path &mount_point) {
    const fs::path flag = mount_point.parent_path() / "mounted";
    pid_ = fork();
    if (pid_ == 0) {
      execlp("unshare", "unshare", "-m", "--propagation", "private", "sh", "-c",
             R"(mount "$0" "$1" && : > "$2" && exec sleep 600)", device.c_str(),
             mount_point.c_str(), flag.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(flag) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(fs::exists(flag)) << device << " was not mounted";
  }
  ~mounted_elsewhere() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  mounted_elsewhere(const mounted_elsewhere &) = delete;
  mounted_elsewhere &operator=(const mounted_elsewhere &) = delete;

private:
  pid_t pid_;
};

// The kernel knows every mount, in any namespace: a device mounted only in another one
// is refused by both programs before anything is made.
TEST_F(DeviceInUseTest, DeviceMountedInAnotherNamespaceIsRefusedByBothPrograms) {
  shell("truncate -s 8M " + (dir() / "disk").string() + " && mkfs.ext4 -q -F " +
        (dir() / "disk").string());
  const loop_device loop(dir() / "disk", false);
  const std::string before = read_bytes(loop.path());
  std::string backup = before;
  backup.replace(160, 9, "1.0.0-old");
  write_bytes(dir() / "work" / "misc_backup", backup);
  const mounted_elsewhere mounted(loop.path(), dir() / "mnt");
  const run_result stamp = run_tool(dir() / "work", {"-d", loop.path(), "-s", version});
  EXPECT_EQ(stamp.err, announced(loop.path(), version) + "Error: " + loop.path() +
                           " is in use (mounted, perhaps in another mount namespace, swapped on, "
                           "held by another driver, or under an attached UBI device). Nothing was "
                           "changed; free it, then run again.\n" +
                           open_input);
  EXPECT_EQ(stamp.status, 255);
  const run_result restore = run_restore(dir() / "work", {"--whole", "-d", loop.path()});
  EXPECT_EQ(restore.out, "");
  EXPECT_EQ(restore.err, "Device specified is: " + loop.path() +
                             "\nError: misc_backup was not put back onto " + loop.path() +
                             ": it cannot be opened, or it is in use (mounted, swapped on, held "
                             "by another driver, or under an attached UBI device). Nothing was "
                             "changed; free it, then run verstamp-restore again.\n" +
                             open_input);
  EXPECT_EQ(restore.status, 255);
  EXPECT_EQ(read_bytes(loop.path()).substr(0, 1024), before.substr(0, 1024));
  EXPECT_TRUE(read_bytes(dir() / "work" / "misc_backup") == backup);
  EXPECT_EQ(entries(dir() / "work"), std::set<std::string>{"misc_backup"});
}

// A whole disk whose partition is mounted elsewhere: the field, before the partition, is
// stamped and put back; a restore that would write into the partition is refused before
// it makes its record.
TEST_F(DeviceInUseTest, DiskIsWrittenOnlyOutsideItsPartitionThatIsInUse) {
  shell("truncate -s 8M " + (dir() / "disk").string());
  const std::string path = shell("losetup -fP --show " + (dir() / "disk").string());
  const std::string loop = path.substr(0, path.find('\n'));
  shell("addpart " + loop + " 1 2048 8192 && mkfs.ext4 -q -F " + loop + "p1");
  const std::string before = read_bytes(loop);
  const fs::path work = dir() / "work";
  run_result stamp;
  run_result field_back;
  run_result whole_back;
  std::string after_field;
  {
    const mounted_elsewhere mounted(loop + "p1", dir() / "mnt");
    stamp = run_tool(work, {"-d", loop, "-s", version});
    field_back = run_restore(work, {"-d", loop});
    after_field = read_bytes(loop);
    std::string other = before;
    other.replace((1 << 20) + 8192, 5, "other");
    write_bytes(work / "misc_backup", other);
    whole_back = run_restore(work, {"--whole", "-d", loop});
  }
  const std::string after = read_bytes(loop);
  shell("losetup -d " + loop);
  EXPECT_EQ(stamp.err, announced(loop, version));
  EXPECT_EQ(stamp.status, 0);
  EXPECT_EQ(field_back.out, "misc_backup is back on " + loop + ".\n");
  EXPECT_EQ(field_back.status, 0);
  EXPECT_TRUE(after_field.substr(0, 1 << 20) == before.substr(0, 1 << 20));
  EXPECT_EQ(whole_back.err, "Device specified is: " + loop +
                                "\nError: misc_backup was not put back onto " + loop +
                                ": it cannot be opened, or it is in use (mounted, swapped on, "
                                "held by another driver, or under an attached UBI device). "
                                "Nothing was changed; free it, then run verstamp-restore "
                                "again.\n" +
                                open_input);
  EXPECT_EQ(whole_back.status, 255);
  EXPECT_EQ(after.substr(0, 1 << 20), before.substr(0, 1 << 20));
  EXPECT_EQ(entries(work), std::set<std::string>{"misc_backup"});
}

// A file system mounted from `device` at `mount_point` in this process's own mount
// namespace, which it enters for good, until the end of its scope.
class mounted_here {
public:
  mounted_here(const std::string &device, const fs::path &mount_point) : at_(mount_point) {
    const bool private_namespace =
        unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    EXPECT_TRUE(private_namespace) << "no private mount namespace";
    EXPECT_EQ(mount(device.c_str(), mount_point.c_str(), "ext4", 0, nullptr), 0) << device;
  }
  ~mounted_here() { umount2(at_.c_str(), MNT_DETACH); }
  mounted_here(const mounted_here &) = delete;
  mounted_here &operator=(const mounted_here &) = delete;

private:
  fs::path at_;
};

// While a partition is mounted, here or in another mount namespace, the kernel keeps its
// whole disk open, and the disk's page cache with it; a partition written through its own
// node leaves that cache stale. The disk's copy holds what the disk holds now.
class StalePartitionTest : public DeviceInUseTest, public testing::WithParamInterface<bool> {};

TEST_P(StalePartitionTest, WholeDiskCopyHoldsWhatItsPartitionWasWritten) {
  shell("truncate -s 8M " + (dir() / "disk").string());
  const std::string shown = shell("losetup -fP --show " + (dir() / "disk").string());
  const std::string loop = shown.substr(0, shown.find('\n'));
  shell("addpart " + loop + " 1 2048 4096 && addpart " + loop + " 2 8192 4096 && mkfs.ext4 -q -F " +
        loop + "p1");
  fs::create_directory(dir() / "partition");
  run_result partition;
  run_result disk;
  {
    std::optional<mounted_here> here;
    std::optional<mounted_elsewhere> elsewhere;
    if (GetParam()) {
      here.emplace(loop + "p1", dir() / "mnt");
    } else {
      elsewhere.emplace(loop + "p1", dir() / "mnt");
    }
    shell("cat " + loop + " >/dev/null"); // the disk's bytes, cached
    partition = run_tool(dir() / "partition", {"-d", loop + "p2", "-s", "2.4.2-final"});
    disk = run_tool(dir() / "work", {"-d", loop, "-s", version});
  }
  const std::string now = read_bytes(loop);
  shell("losetup -d " + loop);
  EXPECT_EQ(partition.status, 0) << partition.err;
  EXPECT_EQ(disk.status, 0) << disk.err;
  constexpr std::size_t second = 8192 * 512;
  EXPECT_EQ(read_bytes(dir() / "work" / "misc_backup").substr(second + 160, 15),
            "2.4.2-final" + std::string(4, '\0'));
  EXPECT_EQ(now.substr(second + 160, 15), "2.4.2-final" + std::string(4, '\0'));
}

INSTANTIATE_TEST_SUITE_P(Mounts, StalePartitionTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &row) {
                           return std::string(row.param ? "mounted_here" : "mounted_elsewhere");
                         });

// Whether a process holds a whole-file lock on the file whose status is `status`, as
// /proc/locks lists them.
bool locked(const struct stat &status) {
  const std::string wanted = " " + std::to_string(major(status.st_dev)) + ":" +
                             std::to_string(minor(status.st_dev)) + ":" +
                             std::to_string(status.st_ino) + " ";
  // /proc/locks shows the device numbers in hexadecimal, two digits each at least.
  char hex[64];
  std::snprintf(hex, sizeof hex, " %02x:%02x:%ju ", major(status.st_dev), minor(status.st_dev),
                static_cast<std::uintmax_t>(status.st_ino));
  const std::string locks = read_bytes("/proc/locks");
  return locks.find(wanted) != std::string::npos || locks.find(hex) != std::string::npos;
}

// Which node of a loop device the two runs name: the loop itself, or its second partition,
// on a disk with a partition table.
struct second_node_case {
  const char *name;
  bool partitioned;
  const char *partition; // "" for the whole disk
};

class SecondNodeTest : public DeviceInUseTest,
                       public testing::WithParamInterface<second_node_case> {};

// Another node of the same device, as mknod makes one or a container's /dev holds: a run
// through it while another run holds the device is refused, and says why.
TEST_P(SecondNodeTest, OneRunPerDeviceThroughEveryNode) {
  if (std::system("command -v strace >/dev/null") != 0) {
    GTEST_SKIP() << "no strace on this machine to hold the first run";
  }
  const second_node_case &row = GetParam();
  shell("truncate -s 8M " + (dir() / "disk").string());
  const std::string shown = shell("losetup -f" + std::string(row.partitioned ? "P" : "") +
                                  " --show " + (dir() / "disk").string());
  const std::string loop = shown.substr(0, shown.find('\n'));
  if (row.partitioned) {
    shell("addpart " + loop + " 1 2048 4096 && addpart " + loop + " 2 8192 4096");
  }
  const std::string device = loop + row.partition;
  struct stat node {};
  ASSERT_EQ(stat(device.c_str(), &node), 0);
  const fs::path second = dir() / "second-node";
  ASSERT_EQ(mknod(second.c_str(), S_IFBLK | 0600, node.st_rdev), 0);
  struct stat folder {};
  ASSERT_EQ(stat(("/sys/dev/block/" + std::to_string(major(node.st_rdev)) + ":" +
                  std::to_string(minor(node.st_rdev)))
                     .c_str(),
                 &folder),
            0);
  run_result first;
  std::thread holding([&] {
    first = run_tool(dir() / "work", {"-d", device, "-s", version},
                     under_strace({"-o", "/dev/null", "-P", device, "-e",
                                   "trace=read,pread64,sendfile,copy_file_range", "-e",
                                   "inject=read,pread64,sendfile,copy_file_range:delay_enter="
                                   "1500000:when=1"}));
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!locked(folder) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  fs::create_directory(dir() / "other");
  const run_result other = run_tool(dir() / "other", {"-d", second, "-s", "2.4.2-final"});
  holding.join();
  const std::string after = read_bytes(device);
  shell("losetup -d " + loop);
  EXPECT_EQ(other.err,
            announced(second, "2.4.2-final") + "Error: another run is stamping this device.\n");
  EXPECT_EQ(other.status, 1);
  EXPECT_TRUE(entries(dir() / "other").empty());
  EXPECT_EQ(first.err, announced(device, version));
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(after.substr(160, 15), version + std::string(15 - version.size(), '\0'));
}

const second_node_case second_node_cases[] = {
    {"plain_loop", false, ""},
    {"whole_disk_with_partitions", true, ""},
    {"partition", true, "p2"},
};
INSTANTIATE_TEST_SUITE_P(Nodes, SecondNodeTest, testing::ValuesIn(second_node_cases),
                         [](const testing::TestParamInfo<second_node_case> &row) {
                           return std::string(row.param.name);
                         });

// Where another program writes the device while a run stamps it, and through what.
enum class written_through { image, node, backing_file };

struct other_write_case {
  const char *name;
  bool mid_copy;         // while the device is copied, else between the copy and the write
  written_through where; // the image itself, the loop device's node, or its backing file
  std::size_t offset;    // where "CHANGED!" goes: 1000 lies in the field's block
  bool refused;
};

void PrintTo(const other_write_case &row, std::ostream *out) {
  *out << row.name;
}

class OtherProgramTest : public DeviceInUseTest,
                         public testing::WithParamInterface<other_write_case> {};

// Another program's write is never undone, and misc_backup never holds a mix the device
// never held: a write while the device is copied, or into the units the stamp writes after
// the copy, is refused before anything is written; a write elsewhere after the copy stays.
TEST_P(OtherProgramTest, WriteIsNeverUndone) {
  if (std::system("command -v strace >/dev/null") != 0) {
    GTEST_SKIP() << "no strace on this machine to hold the run";
  }
  const other_write_case &row = GetParam();
  const fs::path image = dir() / "disk";
  const std::string former = device_pattern(1 << 20);
  write_bytes(image, former);
  std::optional<loop_device> loop;
  if (row.where != written_through::image) {
    loop.emplace(image, false);
  }
  const std::string device = loop ? loop->path() : image.string();
  const fs::path written = row.where == written_through::node ? fs::path(device) : image;
  const fs::path work = dir() / "work";
  // Held at the copy's first read, or right after the copy is put in place.
  const std::vector<std::string> held =
      row.mid_copy
          ? under_strace({"-o", "/dev/null", "-P", device, "-e",
                          "trace=read,pread64,sendfile,copy_file_range", "-e",
                          "inject=read,pread64,sendfile,copy_file_range:delay_exit=1500000:when=1"})
          : under_strace({"-o", "/dev/null", "-P", work, "-e", "trace=renameat,renameat2", "-e",
                          "inject=renameat,renameat2:delay_exit=1500000:when=1"});
  run_result result;
  std::thread stamping([&] { result = run_tool(work, {"-d", device, "-s", version}, held); });
  struct stat node {};
  ASSERT_EQ(stat(device.c_str(), &node), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!(row.mid_copy ? locked(node) : fs::exists(work / "misc_backup")) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  shell("printf CHANGED! | dd of=" + written.string() + " bs=1 seek=" + std::to_string(row.offset) +
        " conv=notrunc,fsync status=none");
  stamping.join();
  const std::string after = read_bytes(device);
  loop.reset();
  std::string changed = former;
  changed.replace(row.offset, 8, "CHANGED!");
  if (!row.refused) {
    EXPECT_EQ(result.err, announced(device, version));
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(after == stamped(changed, version));
    EXPECT_TRUE(read_bytes(work / "misc_backup") == former);
    return;
  }
  EXPECT_EQ(result.err,
            announced(device, version) + "Error: " + device +
                (row.mid_copy
                     ? " was written by another program while it was copied, so the copy would "
                       "hold bytes that it never held at one time. Nothing was changed; stop "
                       "the program that writes it, then run again.\n"
                     : " was written by another program since it was copied: where the stamp "
                       "goes it no longer holds what misc_backup holds. Nothing was written "
                       "onto it; misc_backup holds it as it was copied. Stop the program that "
                       "writes it, then run again.\n") +
                "Error opening output file.\n");
  EXPECT_EQ(result.status, 255);
  EXPECT_TRUE(after == changed);
  if (row.mid_copy) {
    EXPECT_TRUE(entries(work).empty());
  } else {
    EXPECT_TRUE(read_bytes(work / "misc_backup") == former);
  }
}

// A restore that compares a device which another program writes meanwhile refuses: what
// it would write was found on a device that is no longer so.
TEST_F(DeviceInUseTest, RestoreOfADeviceWrittenWhileItIsComparedIsRefused) {
  if (std::system("command -v strace >/dev/null") != 0) {
    GTEST_SKIP() << "no strace on this machine to hold the run";
  }
  const fs::path image = dir() / "disk";
  const std::string former = device_pattern(1 << 20);
  write_bytes(image, stamped(former, version));
  write_bytes(dir() / "work" / "misc_backup", former);
  run_result result;
  std::thread restoring([&] {
    result = run_restore(dir() / "work", {"--whole", "-d", image},
                         under_strace({"-o", "/dev/null", "-P", image, "-e", "trace=pread64", "-e",
                                       "inject=pread64:delay_exit=1500000:when=1"}));
  });
  struct stat node {};
  ASSERT_EQ(stat(image.c_str(), &node), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!locked(node) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  shell("printf CHANGED! | dd of=" + image.string() +
        " bs=1 seek=8192 conv=notrunc,fsync status=none");
  restoring.join();
  std::string changed = stamped(former, version);
  changed.replace(8192, 8, "CHANGED!");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Device specified is: " + image.string() +
                            "\nError: misc_backup was not put back onto " + image.string() +
                            ": it was written by another program while it was compared with "
                            "misc_backup. Nothing was changed; stop the program that writes it, "
                            "then run verstamp-restore again.\nError opening output file.\n");
  EXPECT_EQ(result.status, 255);
  EXPECT_TRUE(read_bytes(image) == changed);
}

const other_write_case other_write_cases[] = {
    {"image_mid_copy", true, written_through::image, 8192, true},
    {"loop_node_mid_copy", true, written_through::node, 8192, true},
    {"loop_backing_file_mid_copy", true, written_through::backing_file, 8192, true},
    {"image_field_block_after_the_copy", false, written_through::image, 1000, true},
    {"loop_node_field_block_after_the_copy", false, written_through::node, 1000, true},
    {"loop_backing_file_field_block_after_the_copy", false, written_through::backing_file, 1000,
     true},
    {"image_another_block_after_the_copy", false, written_through::image, 8192, false},
    {"loop_node_another_block_after_the_copy", false, written_through::node, 8192, false},
};
INSTANTIATE_TEST_SUITE_P(Writes, OtherProgramTest, testing::ValuesIn(other_write_cases),
                         [](const testing::TestParamInfo<other_write_case> &row) {
                           return std::string(row.param.name);
                         });

// Character devices that are not raw flash or UBI: refused from what sysfs says of the
// node, before any open of it.
class ForeignCharacterDeviceTest : public testing::TestWithParam<const char *> {};

TEST_P(ForeignCharacterDeviceTest, IsRefusedWithoutAnOpen) {
  if (std::system("command -v strace >/dev/null") != 0) {
    GTEST_SKIP() << "no strace on this machine to see the tool's opens";
  }
  if (!fs::exists(GetParam())) {
    GTEST_SKIP() << "no " << GetParam() << " on this machine";
  }
  scratch_directory work;
  const fs::path trace = work.path() / "opens";
  const run_result result =
      run_tool(work.path(), {"-d", GetParam(), "-s", version},
               under_strace({"-f", "-e", "trace=open,openat,openat2", "-o", trace.string()}));
  EXPECT_EQ(result.err, announced(GetParam(), version) + "Error: " + GetParam() +
                            " is not a device to stamp: only an image file, a block device, raw "
                            "flash or a UBI volume is. Nothing was changed.\n" +
                            open_input);
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(read_bytes(trace).find(std::string("\"") + GetParam() + "\""), std::string::npos)
      << read_bytes(trace);
  EXPECT_EQ(entries(work.path()), (std::set<std::string>{"opens"}));
}

INSTANTIATE_TEST_SUITE_P(Nodes, ForeignCharacterDeviceTest,
                         testing::Values("/dev/ptmx", "/dev/tty", "/dev/null", "/dev/zero"),
                         [](const auto &row) { return fs::path(row.param).filename().string(); });

} // namespace
