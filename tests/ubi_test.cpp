// SPDX-License-Identifier: Apache-2.0
// UBI volumes on a real kernel in the test VM, on a RAM MTD and on simulated NAND: a
// dynamic volume gets the field's eraseblock changed atomically, a static one is updated
// whole. The volumes are made and filled with mtd-utils.
#include "tests/tool_runner.h"
#include "tests/vm_runner.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> mtd_utils = {"/usr/sbin/ubiattach", "/usr/sbin/ubidetach",
                                            "/usr/sbin/ubimkvol",  "/usr/sbin/ubiupdatevol",
                                            "/usr/sbin/ubirmvol",  "/usr/bin/strace"};

// One boot runs every case; each test then reads its own report.
const std::map<std::string, std::string> &ubi_reports() {
  static const std::map<std::string, std::string> reports = [] {
    scratch_directory files;
    write_bytes(files.path() / "pattern", device_pattern(256 << 10));
    return guest_cases(
        run_in_test_vm(VM_SCRIPTS "/ubi_guest.sh", "nandsim,mtdram,ubi", mtd_utils, files.path()));
  }();
  return reports;
}

// The refusal of the MTD under an attached UBI device, which owns every block of it.
const std::string mtd_under_ubi =
    "Error: /dev/mtd0 is in use (mounted, perhaps in another mount namespace, swapped on, held "
    "by another driver, or under an attached UBI device). Nothing was changed; free it, then run "
    "again.\nError opening input file.\n";

// The refusal of a run whose directory holds the record of a cut write-back onto /dev/ubi0_1.
const std::string static_volume_refusal = unfinished_refusal_naming("/dev/ubi0_1");

class UbiVolumeTest : public testing::TestWithParam<guest_run> {
protected:
  void SetUp() override {
    if (const std::string missing = missing_test_vm(mtd_utils); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
  }
};

TEST_P(UbiVolumeTest, IsStampedWithTheBackupWhole) {
  expect_guest_run(ubi_reports(), GetParam());
}

// Each volume: stamped, then a shorter version, then the same version again; and a
// dynamic volume whose eraseblocks were never written (they read as 0xFF).
const guest_run ubi_cases[] = {
    {"ram_dynamic", "/dev/ubi0_0", "2.0.0-rc1", 0, "", "stamped", "gone", "exact"},
    {"ram_dynamic_shorter_version", "/dev/ubi0_0", "1.0.0-a", 0, "", "stamped", "gone", "exact"},
    {"ram_dynamic_same_version", "/dev/ubi0_0", "1.0.0-a", 0, "", "stamped", "gone", "exact"},
    {"ram_static", "/dev/ubi0_1", "2.0.0-rc1", 0, "", "stamped", "gone", "exact"},
    {"ram_static_shorter_version", "/dev/ubi0_1", "1.0.0-a", 0, "", "stamped", "gone", "exact"},
    {"ram_static_same_version", "/dev/ubi0_1", "1.0.0-a", 0, "", "stamped", "gone", "exact"},
    {"ram_never_written", "/dev/ubi0_2", "2.0.0-rc1", 0, "", "stamped", "gone", "exact"},
    {"nand_dynamic", "/dev/ubi0_0", "2.0.0-rc1", 0, "", "stamped", "gone", "exact"},
    {"nand_dynamic_shorter_version", "/dev/ubi0_0", "1.0.0-a", 0, "", "stamped", "gone", "exact"},
    {"nand_dynamic_same_version", "/dev/ubi0_0", "1.0.0-a", 0, "", "stamped", "gone", "exact"},
    {"nand_static", "/dev/ubi0_1", "2.0.0-rc1", 0, "", "stamped", "gone", "exact"},
    {"nand_static_shorter_version", "/dev/ubi0_1", "1.0.0-a", 0, "", "stamped", "gone", "exact"},
    {"nand_static_same_version", "/dev/ubi0_1", "1.0.0-a", 0, "", "stamped", "gone", "exact"},
    {"nand_never_written", "/dev/ubi0_2", "2.0.0-rc1", 0, "", "stamped", "gone", "exact"},
    {"ram_mtd_under_ubi", "/dev/mtd0", "2.0.0-rc1", 255, mtd_under_ubi.c_str(), "unchanged", "gone",
     "none"},
    {"ram_busy_static", "/dev/ubi0_1", "3.0.0-busy", 255, "Error opening output file.\n",
     "unchanged", "gone", "exact"},
    {"ram_busy_dynamic", "/dev/ubi0_0", "3.0.0-busy", 255, "Error opening output file.\n",
     "unchanged", "gone", "exact"},
    {"nand_mtd_under_ubi", "/dev/mtd0", "2.0.0-rc1", 255, mtd_under_ubi.c_str(), "unchanged",
     "gone", "none"},
    {"nand_busy_static", "/dev/ubi0_1", "3.0.0-busy", 255, "Error opening output file.\n",
     "unchanged", "gone", "exact"},
    {"nand_busy_dynamic", "/dev/ubi0_0", "3.0.0-busy", 255, "Error opening output file.\n",
     "unchanged", "gone", "exact"},
    {"static_cut", "/dev/ubi0_1", "2.0.0-rc1", 137, "", "", "kept", "exact"},
    {"static_cut_then_another_volume", "/dev/ubi0_0", "2.0.0-rc1", 255,
     static_volume_refusal.c_str(), "unchanged", "kept", "exact"},
    {"static_cut_then_the_same_command", "/dev/ubi0_1", "1.0.0-a", 0, "", "stamped", "gone",
     "exact"},
    {"static_cut_then_changed", "/dev/ubi0_1", "2.0.0-rc1", 137, "", "", "kept", "exact"},
    {"static_rewritten_after_the_cut", "/dev/ubi0_1", "2.0.0-rc1", 255,
     static_volume_refusal.c_str(), "unchanged", "kept", "exact"},
    {"static_made_anew_after_the_cut", "/dev/ubi0_1", "2.0.0-rc1", 255,
     static_volume_refusal.c_str(), "unchanged", "kept", "exact"},
    {"static_cut_to_put_back", "/dev/ubi0_1", "2.0.0-rc1", 137, "", "", "kept", "exact"},
    {"static_type_unreadable", "/dev/ubi0_1", "2.0.0-rc1", 255, "Error opening output file.\n",
     "unchanged", "gone", "exact"},
    {"static_type_unreadable_and_cut", "/dev/ubi0_1", "2.0.0-rc1", 255,
     "Error opening output file.\n", "unchanged", "gone", "exact"},
    {"static_type_unreadable_then_again", "/dev/ubi0_1", "2.0.0-rc1", 0, "", "stamped", "gone",
     "exact"},
    {"dynamic_killed_after_the_request", "/dev/ubi0_0", "2.0.0-rc1", 137, "", "unchanged", "gone",
     "exact"},
    {"dynamic_killed_then_the_same_command", "/dev/ubi0_0", "2.0.0-rc1", 0, "", "stamped", "gone",
     "exact"},
    {"dynamic_to_put_back", "/dev/ubi0_0", "2.0.0-rc1", 0, "", "stamped", "gone", "exact"},
};
INSTANTIATE_TEST_SUITE_P(Volumes, UbiVolumeTest, testing::ValuesIn(ubi_cases),
                         [](const auto &row) { return std::string(row.param.name); });

// A volume cannot be removed, nor made again at its number, under a run.
TEST_F(UbiVolumeTest, VolumeIsHeldUnderARun) {
  const auto found = ubi_reports().find("volume_held_under_a_run");
  ASSERT_NE(found, ubi_reports().end());
  EXPECT_EQ(found->second, "volume held\nrun status 0\n");
}

// The cut leaves the static volume as a power cut does: marked as being updated.
TEST_F(UbiVolumeTest, CutLeavesTheUpdateUnfinished) {
  const auto found = ubi_reports().find("static_cut_leaves_the_update_unfinished");
  ASSERT_NE(found, ubi_reports().end());
  EXPECT_EQ(found->second, "upd_marker 1\n");
}

// The README's way of putting misc_backup back on a UBI volume, after a static volume's
// update was cut and after a dynamic volume was stamped: the volume then holds exactly
// misc_backup.
TEST_F(UbiVolumeTest, ReadmesWayOfPuttingTheBackupBackWorks) {
  for (const char *volume : {"put_back_static_volume", "put_back_dynamic_volume"}) {
    const auto found = ubi_reports().find(volume);
    ASSERT_NE(found, ubi_reports().end()) << volume;
    EXPECT_EQ(found->second, "misc_backup put back\n") << volume;
  }
}

} // namespace
