// SPDX-License-Identifier: Apache-2.0
// Raw flash (MTD) on a real kernel in the test VM: NAND simulated by nandsim, programmed
// as real NAND is (a write into a page that was not erased ANDs into it), and a RAM MTD.
#include "tests/tool_runner.h"
#include "tests/vm_runner.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> flash_programs = {"/usr/bin/script", "/usr/bin/strace",
                                                 "/usr/sbin/flash_erase", "/usr/sbin/nandwrite",
                                                 "/usr/sbin/flashcp"};

// One boot runs every case; each test then reads its own report.
const std::map<std::string, std::string> &flash_reports() {
  static const std::map<std::string, std::string> reports = [] {
    scratch_directory files;
    write_bytes(files.path() / "pattern", device_pattern(256 << 10));
    return guest_cases(run_in_test_vm(VM_SCRIPTS "/raw_flash_guest.sh", "nandsim,mtdram",
                                      flash_programs, files.path()));
  }();
  return reports;
}

std::string flash_report(const std::string &name) {
  const auto found = flash_reports().find(name);
  return found != flash_reports().end() ? found->second : "";
}

// The refusal of a run whose directory holds the record of a cut write-back onto /dev/mtd0.
const std::string mtd0_refusal = unfinished_refusal_naming("/dev/mtd0");

class RawFlashTest : public testing::TestWithParam<guest_run> {
protected:
  void SetUp() override {
    if (const std::string missing = missing_test_vm(flash_programs); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
  }
};

TEST_P(RawFlashTest, StampsOrRefusesAndKeepsTheBackupWhole) {
  expect_guest_run(flash_reports(), GetParam());
}

const guest_run flash_cases[] = {
    {"nand_2k_pages", "/dev/mtd0", "2.0.0-rc1", 0, "", "stamped", "gone", "exact"},
    {"nand_2k_pages_shorter_version", "/dev/mtd0", "1.0.0-a", 0, "", "stamped", "gone", "exact"},
    {"read_only_node", "/dev/mtd0ro", "3.0.0-ro", 255, "Error opening output file.\n", "unchanged",
     "gone", "exact"},
    {"nand_512_pages", "/dev/mtd0", "2.0.0-rc1", 0, "", "stamped", "gone", "exact"},
    {"nand_512_pages_shorter_version", "/dev/mtd0", "1.0.0-a", 0, "", "stamped", "gone", "exact"},
    {"one_erase_first_run", "/dev/mtd0", "2.0.0-rc1", 0, "", "stamped", "gone", "exact"},
    {"one_erase_same_version", "/dev/mtd0", "2.0.0-rc1", 0, "", "stamped", "gone", "exact"},
    {"bad_block", "/dev/mtd0", "2.0.0-rc1", 255, "Error opening output file.\n", "unchanged",
     "gone", "exact"},
    {"erase_fails", "/dev/mtd0", "2.0.0-rc1", 1, "Error writing output file.\n", "", "kept",
     "exact"},
    {"page_write_fails", "/dev/mtd0", "2.0.0-rc1", 1, "Error writing output file.\n", "", "kept",
     "exact"},
    {"ram_mtd", "/dev/mtd0", "2.0.0-rc1", 0, "", "stamped", "gone", "exact"},
    {"weak_page", "/dev/mtd0", "2.0.0-rc1", 1, "Error writing output file.\n", "", "kept", "exact"},
    {"weak_page_again", "/dev/mtd0", "2.0.0-rc1", 1, "Error writing output file.\n", "", "kept",
     "exact"},
    {"weak_page_on_sound_flash", "/dev/mtd0", "2.0.0-rc1", 0, "", "stamped", "gone", "exact"},
    {"cut_in_the_write_back", "/dev/mtd0", "2.0.0-rc1", 137, "", "", "kept", "exact"},
    {"cut_then_another_chip", "/dev/mtd2", "2.0.0-rc1", 255, mtd0_refusal.c_str(), "unchanged",
     "kept", "exact"},
    {"cut_then_another_board_at_the_node", "/dev/mtd0", "2.0.0-rc1", 255, mtd0_refusal.c_str(),
     "unchanged", "kept", "exact"},
    {"cut_then_backup_written_over_with_the_chip", "/dev/mtd0", "2.0.0-rc1", 255,
     mtd0_refusal.c_str(), "unchanged", "kept", "other"},
    {"cut_then_backup_written_over_with_an_older_copy", "/dev/mtd0", "2.0.0-rc1", 255,
     mtd0_refusal.c_str(), "unchanged", "kept", "other"},
    {"cut_again_while_finishing_it", "/dev/mtd0", "1.0.0-a", 137, "", "", "kept", "exact"},
    {"cut_then_the_same_command", "/dev/mtd0", "1.0.0-a", 0, "", "stamped", "gone", "exact"},
    {"killed_before_removing_the_record", "/dev/mtd0", "2.0.0-rc1", 137, "", "stamped", "kept",
     "exact"},
    {"killed_before_removing_the_record_then_again", "/dev/mtd0", "2.0.0-rc1", 0, "", "stamped",
     "gone", "exact"},
    {"unreadable_page_cut", "/dev/mtd0", "2.0.0-rc1", 137, "", "", "kept", "exact"},
    {"two_unreadable_pages", "/dev/mtd0", "2.0.0-rc1", 255, mtd0_refusal.c_str(), "unchanged",
     "kept", "exact"},
    {"one_unreadable_page", "/dev/mtd0", "2.0.0-rc1", 0, "", "stamped", "gone", "exact"},
    {"ram_mtd_cut", "/dev/mtd0", "2.0.0-rc1", 137, "", "unchanged", "kept", "exact"},
    {"nand_layout_unreadable", "/dev/mtd0", "2.0.0-rc1", 255, "Error opening output file.\n",
     "unchanged", "gone", "exact"},
    {"nand_layout_unreadable_and_cut", "/dev/mtd0", "2.0.0-rc1", 255,
     "Error opening output file.\n", "unchanged", "gone", "exact"},
    {"nand_layout_unreadable_then_again", "/dev/mtd0", "2.0.0-rc1", 0, "", "stamped", "gone",
     "exact"},
    {"nand_ecc_count_unreadable", "/dev/mtd0", "2.0.0-rc1", 1, "Error reading input file.\n",
     "unchanged", "gone", "none"},
    {"ram_mtd_ecc_count_unreadable", "/dev/mtd0", "2.0.0-rc1", 1, "Error reading input file.\n",
     "unchanged", "gone", "none"},
    {"ram_mtd_layout_unreadable", "/dev/mtd0", "2.0.0-rc1", 255, "Error opening output file.\n",
     "unchanged", "gone", "exact"},
    {"ram_mtd_layout_unreadable_and_cut", "/dev/mtd0", "2.0.0-rc1", 255,
     "Error opening output file.\n", "unchanged", "gone", "exact"},
    {"ram_mtd_layout_unreadable_then_again", "/dev/mtd0", "2.0.0-rc1", 0, "", "stamped", "gone",
     "exact"},
    {"ram_mtd_cut_then_another_board", "/dev/mtd0", "2.0.0-rc1", 255, mtd0_refusal.c_str(),
     "unchanged", "kept", "exact"},
    {"ram_mtd_cut_then_the_same_command", "/dev/mtd0", "2.0.0-rc1", 0, "", "stamped", "gone",
     "exact"},
    {"killed_before_writing", "/dev/mtd0", "2.0.0-rc1", 137, "", "unchanged", "kept", "exact"},
    {"killed_before_writing_then_again", "/dev/mtd0", "2.0.0-rc1", 0, "", "stamped", "gone",
     "exact"},
    {"restore_nand", "/dev/mtd0", "2.0.0-rc1", 0, "", "stamped", "gone", "exact"},
    {"restore_nor", "/dev/mtd0", "2.0.0-rc1", 0, "", "stamped", "gone", "exact"},
    {"uncorrectable_page", "/dev/mtd0", "2.0.0-rc1", 1, "Error reading input file.\n", "unchanged",
     "gone", "none"},
    {"sigterm_after_the_erase", "/dev/mtd0", "2.0.0-rc1", 143, "", "stamped", "kept", "exact"},
    {"second_run_refused", "/dev/mtd0", "1.0.0-a", 1,
     "Error: another run is stamping this device.\n", "unchanged", "gone", "none"},
    {"ram_mtd_shorter_version", "/dev/mtd0", "1.0.0-a", 0, "", "stamped", "gone", "exact"},
};
INSTANTIATE_TEST_SUITE_P(Chips, RawFlashTest, testing::ValuesIn(flash_cases),
                         [](const auto &row) { return std::string(row.param.name); });

// The chip's size comes from the MTD: the line counts up to it, never "0 B of 0 B".
TEST_F(RawFlashTest, ProgressOnATerminalShowsTheChipsSize) {
  const std::string screen = flash_report("progress_on_a_terminal");
  EXPECT_TRUE(std::regex_search(
      screen, std::regex(R"(Backing up: [0-9.]+ (B|KiB|MiB) of 256\.0 MiB \([0-9]+%\))")))
      << screen;
  EXPECT_EQ(screen.find("0 B of 0 B"), std::string::npos) << screen;
  EXPECT_NE(screen.find(announced("/dev/mtd0", "2.0.0-rc1").substr(0, 20)), std::string::npos);
  EXPECT_TRUE(screen.ends_with("status 0\n")) << screen;
}

// The chip's driver cannot be unloaded from under a run, and that run ends well.
TEST_F(RawFlashTest, DriverIsHeldUnderARun) {
  EXPECT_EQ(flash_report("driver_held_under_a_run"), "driver held\nfirst run status 0\n");
}

// A cut after the erase leaves the field's block erased and the next one whole; the
// state a cut in the middle of the program leaves is programmed in part, the rest erased.
TEST_F(RawFlashTest, CutLeavesTheBlockErasedOrProgrammedInPart) {
  EXPECT_EQ(flash_report("cut_leaves_the_block_erased"), "block 0 erased\n");
  EXPECT_EQ(flash_report("cut_mid_program_leaves_the_block_in_part"), "programmed in part\n");
}

// On flash written a byte at a time, the field's 64 KiB block is written in one call, not
// one per byte, and the stamp is exact.
TEST_F(RawFlashTest, RamMtdBlockIsWrittenInOneCall) {
  EXPECT_EQ(flash_report("ram_mtd_write_calls"), "status 0\ndevice writes 1\n");
}

// The README's ways of putting misc_backup back on raw flash, after the field's erase
// block was left erased: each leaves the chip holding exactly misc_backup.
TEST_F(RawFlashTest, ReadmesWaysOfPuttingTheBackupBackWork) {
  for (const char *way :
       {"put_back_with_nandwrite", "put_back_one_block", "put_back_with_flashcp"}) {
    EXPECT_EQ(flash_report(way), "misc_backup put back\n") << way;
  }
}

} // namespace
