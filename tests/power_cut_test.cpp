// SPDX-License-Identifier: Apache-2.0
// Status 0 is a promise that the stamp outlives a power cut: a UBI volume on block2mtd
// over the VM's disk, stamped, then the VM powered off without a sync and booted again.
#include "tests/tool_runner.h"
#include "tests/vm_runner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> mtd_utils = {"/usr/sbin/ubiattach", "/usr/sbin/ubimkvol",
                                            "/usr/sbin/ubiupdatevol"};

TEST(PowerCutTest, StampOnAUbiVolumeOutlivesAPowerCut) {
  if (const std::string missing = missing_test_vm(mtd_utils); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  scratch_directory machine;
  // Erased flash reads as 0xFF.
  write_bytes(machine.path() / "disk", std::string(16 << 20, '\xff'));
  const std::vector<std::string> disk = {"-drive", "file=" + (machine.path() / "disk").string() +
                                                       ",format=raw,if=virtio"};
  scratch_directory files;
  write_bytes(files.path() / "pattern", device_pattern(256 << 10));
  const auto boot = [&] {
    return guest_cases(run_in_test_vm(VM_SCRIPTS "/power_cut_guest.sh",
                                      "virtio_pci,virtio_blk,block2mtd,ubi", mtd_utils,
                                      files.path(), disk));
  };
  const std::map<std::string, std::string> first = boot();
  ASSERT_EQ(first.count("stamped_before_the_power_cut"), 1U);
  EXPECT_EQ(first.at("stamped_before_the_power_cut"),
            announced("/dev/ubi0_0", "2.0.0-rc1") + "status 0\n");
  write_bytes(files.path() / "second_boot", "");
  const std::map<std::string, std::string> second = boot();
  ASSERT_EQ(second.count("after_the_power_cut"), 1U);
  EXPECT_EQ(second.at("after_the_power_cut"), "2.0.0-rc1......\n");
}

// Whole restores cut by a power cut: afterwards another board at the node is refused by
// both programs, untouched, and the cut board itself is finished.
TEST(PowerCutTest, CutRestoreFinishesOnlyOnTheBoardItWasCutOn) {
  const std::vector<std::string> programs = {"/usr/sbin/ubiattach", "/usr/sbin/ubimkvol",
                                             "/usr/sbin/ubiupdatevol", "/usr/sbin/flash_erase",
                                             "/usr/bin/strace"};
  if (const std::string missing = missing_test_vm(programs); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  if (std::system("command -v mkfs.ext4 >/dev/null") != 0) {
    GTEST_SKIP() << "no mkfs.ext4 on this machine for the backups' disk";
  }
  scratch_directory machine;
  write_bytes(machine.path() / "ubi", std::string(16 << 20, '\xff'));
  write_bytes(machine.path() / "flash", std::string(1 << 20, '\xff'));
  shell("truncate -s 32M " + (machine.path() / "backups").string() + " && mkfs.ext4 -q -F -O " +
        "^metadata_csum " + (machine.path() / "backups").string());
  std::vector<std::string> disks;
  for (const char *disk : {"ubi", "flash", "backups"}) {
    disks.insert(disks.end(),
                 {"-drive", "file=" + (machine.path() / disk).string() + ",format=raw,if=virtio"});
  }
  scratch_directory files;
  write_bytes(files.path() / "pattern", device_pattern(256 << 10));
  const auto boot = [&] {
    return guest_cases(run_in_test_vm(VM_SCRIPTS "/power_cut_restore_guest.sh",
                                      "virtio_pci,virtio_blk,block2mtd,ubi,ext4", programs,
                                      files.path(), disks));
  };
  const std::map<std::string, std::string> first = boot();
  for (const char *held : {"dynamic_held", "static_held", "flash_held"}) {
    ASSERT_EQ(first.count(held), 1U) << held;
    EXPECT_EQ(first.at(held), "record made\n") << held;
  }
  write_bytes(files.path() / "second_boot", "");
  const std::map<std::string, std::string> second = boot();
  const auto refusal = [](const std::string &device, bool stamp) {
    const std::string not_recorded =
        "Error: misc_backup was not put back onto " + device +
        ": the unfinished write-back recorded in this directory was not onto this device, or "
        "the device or misc_backup changed since.\n";
    return "status 255\n" +
           (stamp ? announced(device, "2.0.0-rc1")
                  : "Device specified is: " + device + "\n" + not_recorded) +
           unfinished_restore_naming(device) + "@@end\ndevice unchanged\nrecord kept\n";
  };
  const auto finished = [](const std::string &device) {
    return "status 0\nmisc_backup is back on " + device + ".\nDevice specified is: " + device +
           "\n@@end\ndevice restored\nrecord gone\n";
  };
  const std::map<std::string, std::string> expected = {
      {"dynamic_board_b", refusal("/dev/ubi0_0", false)},
      {"dynamic_board_b_stamp", refusal("/dev/ubi0_0", true)},
      {"dynamic_board_a", finished("/dev/ubi0_0")},
      {"static_board_b", refusal("/dev/ubi0_1", false)},
      {"static_board_b_stamp", refusal("/dev/ubi0_1", true)},
      {"flash_board_c", refusal("/dev/mtd1", false)},
      {"flash_board_c_stamp", refusal("/dev/mtd1", true)},
      {"flash_board_a", finished("/dev/mtd1")},
  };
  for (const auto &[name, report] : expected) {
    ASSERT_EQ(second.count(name), 1U) << name;
    EXPECT_EQ(second.at(name), report) << name;
  }
}

} // namespace
