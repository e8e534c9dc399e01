// SPDX-License-Identifier: Apache-2.0
// Seals in the test VM, where runs keep their users' own keys: NFS shares that squash
// root, squash everyone or squash no one, run through by root and by an operator; raw
// flash and a UBI volume; two disks with serials at one node.
#include "tests/tool_runner.h"
#include "tests/vm_runner.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> seal_programs = {
    "/usr/sbin/rpcbind",   "/usr/sbin/rpc.statd", "/usr/sbin/exportfs", "/usr/sbin/rpc.mountd",
    "/usr/sbin/rpc.nfsd",  "/sbin/mount.nfs",     "/usr/bin/strace",    "/usr/bin/setpriv",
    "/usr/sbin/ubiattach", "/usr/sbin/ubidetach", "/usr/sbin/ubimkvol", "/usr/sbin/ubiupdatevol"};

const std::string version = "2.0.0-rc1";

// One boot runs every case; each test then reads its own report.
const std::map<std::string, std::string> &seal_reports() {
  static const std::map<std::string, std::string> reports = [] {
    scratch_directory files;
    write_bytes(files.path() / "pattern", device_pattern(256 << 10));
    std::filesystem::create_directory(files.path() / "etc");
    for (const char *name : {"netconfig", "services", "protocols"}) {
      std::filesystem::copy_file(std::filesystem::path("/etc") / name, files.path() / "etc" / name);
    }
    // Two boards of one model: the same image, each its own field and serial.
    std::vector<std::string> machine;
    for (const std::string board : {"A-0001", "B-0002"}) {
      const std::filesystem::path disk = files.path() / ("disk-" + board);
      write_bytes(disk, stamped(device_pattern(1 << 20), "BOARD-" + board));
      machine.insert(machine.end(),
                     {"-drive", "file=" + disk.string() + ",format=raw,if=none,id=" + board,
                      "-device", "virtio-blk-pci,drive=" + board + ",serial=BOARD-" + board});
    }
    return guest_cases(
        run_in_test_vm(VM_SCRIPTS "/seal_guest.sh",
                       "lockd,nfsd,nfsv3,nfsv4,nandsim,mtdram,ubi,virtio_pci,virtio_blk",
                       seal_programs, files.path(), machine));
  }();
  return reports;
}

std::string report(const std::string &name) {
  const auto found = seal_reports().find(name);
  return found != seal_reports().end() ? found->second : "no report of " + name;
}

std::string put_back(const std::string &device) {
  return "misc_backup is back on " + device + ".\n";
}

// A restore's refusal, for `why`, with its advice.
std::string restore_refusal(const std::string &device, const std::string &why) {
  return "Device specified is: " + device + "\nError: misc_backup was not put back onto " + device +
         ": " + why + " Nothing was changed; if you know it to be this device's, " +
         "run verstamp-restore --trust-backup -d " + device + ".\nError opening backup file.\n";
}

// Key names are the run's own: shown as KEY.
std::string keys_masked(const std::string &text) {
  return std::regex_replace(text, std::regex("\\([0-9a-f]{16}\\)"), "(KEY)");
}

class SealVmTest : public testing::Test {
protected:
  void SetUp() override {
    if (const std::string missing = missing_test_vm(seal_programs); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
  }
};

struct share_case {
  const char *share;
  const char *runner;
};

class SealedShareTest : public SealVmTest, public testing::WithParamInterface<share_case> {};

// On a share that squashes root, everyone or no one, by root and by an operator.
TEST_P(SealedShareTest, TrustRestsOnTheSeal) {
  const share_case &row = GetParam();
  expect_sealed_share(seal_reports(), std::string(row.share) + "_" + row.runner);
}

const share_case share_cases[] = {
    {"no_root_squash", "root"}, {"no_root_squash", "op"}, {"root_squash", "root"},
    {"root_squash", "op"},      {"all_squash", "root"},   {"all_squash", "op"},
};
INSTANTIATE_TEST_SUITE_P(Shares, SealedShareTest, testing::ValuesIn(share_cases),
                         [](const testing::TestParamInfo<share_case> &row) {
                           return std::string(row.param.share) + "_by_" + row.param.runner;
                         });

// A stamp cut on raw flash is finished by the next; its record, read under another
// station's key, is refused.
TEST_F(SealVmTest, CutStampOnRawFlashIsFinishedUnderItsOwnKeyOnly) {
  const std::map<std::string, std::string> &reports = seal_reports();
  expect_guest_run(reports, {"nand_cut", "/dev/mtd0", "2.0.0-rc1", 137, "", "", "kept", "exact"});
  expect_guest_run(
      reports, {"nand_cut_finished", "/dev/mtd0", "2.0.0-rc1", 0, "", "stamped", "gone", "exact"});
  const std::string another_key =
      "Error: .misc_backup.pending is sealed with another key (KEY) than this user's on this "
      "station (KEY), so it was made on another station or by another user. Nothing was "
      "changed; if you know it to be this device's, finish it with verstamp-restore "
      "--trust-backup -d /dev/mtd0 in this directory, or move misc_backup and "
      ".misc_backup.pending away.\nError opening backup file.\n";
  EXPECT_EQ(keys_masked(report("nand_cut_under_another_key")),
            "status 255\n@@stderr\n" + announced("/dev/mtd0", version) + another_key +
                "@@end\ndevice unchanged\nbackup exact\nrecord kept\n");
  EXPECT_EQ(report("nand_keys"), "key\n");
}

TEST_F(SealVmTest, VolumeIsStampedAndPutBack) {
  expect_guest_run(seal_reports(),
                   {"ubi_stamp", "/dev/ubi0_0", "2.0.0-rc1", 0, "", "stamped", "gone", "exact"});
  EXPECT_EQ(report("ubi_restore"), "status 0\n" + put_back("/dev/ubi0_0") +
                                       "Device specified is: /dev/ubi0_0\nvolume as before\n");
}

// Board B's disk at board A's node, number and length: its serial tells it apart. Board A
// back at the node is put back.
TEST_F(SealVmTest, DiskOfAnotherSerialAtTheNodeIsAnotherBoard) {
  const std::string swapped = report("swapped_disk");
  const std::smatch node = [&] {
    std::smatch found;
    std::regex_search(swapped, found, std::regex("^node ([0-9]+:0) "));
    return found;
  }();
  ASSERT_FALSE(node.empty()) << swapped;
  const std::string number = node[1];
  const std::string identity = "block device " + number + ", 1048576 bytes, serial BOARD-";
  EXPECT_EQ(swapped, "node " + number + " serial BOARD-B-0002\nstatus 255\n" +
                         restore_refusal("/dev/vda", "misc_backup is sealed for another device (" +
                                                         identity + "A-0001), not for this one (" +
                                                         identity + "B-0002).") +
                         "disk unchanged\n");
  EXPECT_EQ(report("same_disk_again"), "node " + number + " serial BOARD-A-0001\nstatus 0\n" +
                                           put_back("/dev/vda") +
                                           "Device specified is: /dev/vda\ndisk restored\n");
}

} // namespace
