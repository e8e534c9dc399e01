// SPDX-License-Identifier: Apache-2.0
// verstamp-restore on a real kernel in the test VM: raw NAND with a bad block away from the
// field, the RAM MTD, dynamic and static UBI volumes. Each case counts the erases (or UBI
// changes and updates) and the write calls that reached the device.
#include "tests/tool_runner.h"
#include "tests/vm_runner.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

// 262144 bytes. The rows rely on it: the NAND copy that differs in 131072 bytes from 131072 on
// differs right up to the end of the pattern.
constexpr std::size_t pattern_size = 256 << 10;

// Used twice, for the run in the VM and for the check that skips the tests, so a program added to
// the guest script belongs in this list.
const std::vector<std::string> guest_programs = {"/usr/sbin/ubiattach",   "/usr/sbin/ubidetach",
                                                 "/usr/sbin/ubimkvol",    "/usr/sbin/ubiupdatevol",
                                                 "/usr/sbin/flash_erase", "/usr/bin/strace"};

// Starts the VM on the first call and keeps the reports in a function-local static, so the tests
// of one process share a single run. They are keyed by case name. The scratch directory with the
// pattern lives only until the run has returned, while the reports are kept.
const std::map<std::string, std::string> &restore_reports() {
  static const std::map<std::string, std::string> reports = [] {
    scratch_directory files;
    write_bytes(files.path() / "pattern", device_pattern(pattern_size));
    return guest_cases(run_in_test_vm(VM_SCRIPTS "/restore_guest.sh", "nandsim,mtdram,ubi",
                                      guest_programs, files.path()));
  }();
  return reports;
}

// What the guest should report for one case. `name` must be the name the guest script reports
// under, and `device` is compared with the device line on stderr.
struct restore_case {
  const char *name;
  const char *device;
  int status;
  std::string out;
  std::string err;          // after the device line
  const char *device_after; // "restored", "unchanged" or "other"
  // For a UBI volume this is the number of changes and updates instead of erases.
  int erases;
  int writes;         // -1: not counted (a static volume's update writes it whole, in any calls)
  const char *record; // "kept" or "gone"
};

void PrintTo(const restore_case &row, std::ostream *out) {
  *out << row.name;
}

std::string back_on(const std::string &device) {
  return "misc_backup is back on " + device + ".\n";
}

std::string already_on(const std::string &device) {
  return device + " holds misc_backup already; nothing was written.\n";
}

// `last` is the closing error line, which depends on the step that refused: the lock, the backup,
// the input or the output.
std::string refused(const std::string &device, const std::string &why, const char *last) {
  return "Error: misc_backup was not put back onto " + device + ": " + why + "\n" + last;
}

std::string differs(const std::string &device, std::size_t bytes, std::size_t first) {
  return refused(device,
                 "they differ in " + std::to_string(bytes) +
                     " bytes outside the version field, the first at byte " +
                     std::to_string(first) +
                     ", so misc_backup may be another device's copy. Nothing was changed; to "
                     "put it back all the same, run verstamp-restore --whole -d " +
                     device + ".",
                 "Error opening backup file.\n");
}

// The last lines of a refusal of a record of a cut restore onto `device`, where another
// board stands at its node.
std::string not_this_board(const std::string &device) {
  return refused(device,
                 "the unfinished write-back recorded in this directory was not onto this "
                 "device, or the device or misc_backup changed since.",
                 "") +
         unfinished_restore_naming(device);
}

// The bytes of "board B" at 200000 that differ from the pattern there.
std::size_t board_b_differences() {
  const std::string pattern = device_pattern(pattern_size);
  const std::string board_b = "board B";
  std::size_t count = 0;
  for (std::size_t at = 0; at < board_b.size(); ++at) {
    count += pattern[200000 + at] != board_b[at] ? 1u : 0u;
  }
  return count;
}

class RestoreVmTest : public testing::TestWithParam<restore_case> {
protected:
  void SetUp() override {
    // Runs before the test body, so without a usable VM `restore_reports()` is never called and no
    // VM is started.
    if (const std::string missing = missing_test_vm(guest_programs); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
  }
};

TEST_P(RestoreVmTest, PutsTheBackupBackWritingOnlyWhatDiffers) {
  const restore_case &row = GetParam();
  const auto found = restore_reports().find(row.name);
  ASSERT_NE(found, restore_reports().end()) << "no report of " << row.name;
  std::string seen = found->second;
  // A row with -1 has its counted number replaced by -1 in the report, so that the single
  // comparison below still holds for the rest of the text.
  if (row.writes < 0) {
    seen = std::regex_replace(seen, std::regex("writes [0-9]+\n"), "writes -1\n");
  }
  // The report is compared as one string, so a missing, extra or reordered line fails too. The
  // order is fixed by the guest's report: status, stdout, stderr, device, erases, writes, record.
  EXPECT_EQ(seen, "status " + std::to_string(row.status) + "\n@@stdout\n" + row.out +
                      "@@stderr\nDevice specified is: " + row.device + "\n" + row.err +
                      "@@end\ndevice " + row.device_after + "\nerases " +
                      std::to_string(row.erases) + "\nwrites " + std::to_string(row.writes) +
                      "\nrecord " + row.record + "\n");
}

// These must be defined above `restore_cases`, whose initializers build messages from them; within
// a source file such objects are initialized in order of definition. The table's device column
// repeats the same paths as literals, so both have to be changed together.
const std::string mtd = "/dev/mtd0";
const std::string dynamic_volume = "/dev/ubi0_0";
const std::string static_volume = "/dev/ubi0_1";

const restore_case restore_cases[] = {
    {"nand_stamp_undone", "/dev/mtd0", 0, back_on(mtd), "", "restored", 1, 1, "gone"},
    {"nand_already_back", "/dev/mtd0", 0, already_on(mtd), "", "restored", 0, 0, "gone"},
    {"nand_other_board", "/dev/mtd0", 255, "", differs(mtd, 131072, 131072), "unchanged", 0, 0,
     "gone"},
    {"nand_other_board_whole", "/dev/mtd0", 0, back_on(mtd), "", "restored", 1, 1, "gone"},
    {"nand_held_by_a_stamp", "/dev/mtd0", 1, "",
     refused(mtd,
             "another run holds it. Nothing was changed; let that run end, then run "
             "verstamp-restore again.",
             "Error: another run is stamping this device.\n"),
     "unchanged", 0, 0, "gone"},
    {"nand_interrupted", "/dev/mtd0", 143, "", "", "restored", 0, 0, "kept"},
    {"nand_interrupted_then_again", "/dev/mtd0", 0, back_on(mtd), "", "restored", 0, 0, "gone"},
    {"nand_cut_stamp_restored", "/dev/mtd0", 0, back_on(mtd), "", "restored", 1, 1, "gone"},
    {"nand_cut_restore", "/dev/mtd0", 137, "", "", "other", 0, 0, "kept"},
    {"nand_cut_restore_then_restore", "/dev/mtd0", 0, back_on(mtd), "", "restored", 1, 1, "gone"},
    {"nand_cut_restore_again", "/dev/mtd0", 137, "", "", "other", 0, 0, "kept"},
    {"nand_board_a_cut", "/dev/mtd0", 137, "", "", "other", 0, 0, "kept"},
    {"nand_board_c", "/dev/mtd0", 255, "", not_this_board(mtd), "unchanged", 0, 0, "kept"},
    {"nand_board_c_whole", "/dev/mtd0", 255, "", not_this_board(mtd), "unchanged", 0, 0, "kept"},
    {"nand_size_unreadable", "/dev/mtd0", 1, "", "Error reading input file.\n", "unchanged", 0, 0,
     "gone"},
    {"ram_stamp_undone", "/dev/mtd0", 0, back_on(mtd), "", "restored", 0, 1, "gone"},
    {"ram_already_back", "/dev/mtd0", 0, already_on(mtd), "", "restored", 0, 0, "gone"},
    {"ram_other_board", "/dev/mtd0", 255, "", differs(mtd, 65536, 65536), "unchanged", 0, 0,
     "gone"},
    {"ram_other_board_whole", "/dev/mtd0", 0, back_on(mtd), "", "restored", 0, 1, "gone"},
    {"mtd_under_ubi", "/dev/mtd0", 255, "",
     refused(mtd,
             "it cannot be opened, or it is in use (mounted, swapped on, held by another driver, "
             "or under an attached UBI device). Nothing was changed; free it, then run "
             "verstamp-restore again.",
             "Error opening input file.\n"),
     "unchanged", 0, 0, "gone"},
    {"dynamic_stamp_undone", "/dev/ubi0_0", 0, back_on(dynamic_volume), "", "restored", 1, 1,
     "gone"},
    {"dynamic_already_back", "/dev/ubi0_0", 0, already_on(dynamic_volume), "", "restored", 0, 0,
     "gone"},
    {"dynamic_other_board", "/dev/ubi0_0", 255, "",
     differs(dynamic_volume, board_b_differences(), 200000), "unchanged", 0, 0, "gone"},
    {"dynamic_other_board_whole", "/dev/ubi0_0", 0, back_on(dynamic_volume), "", "restored", 1, 1,
     "gone"},
    {"dynamic_second_change_fails", "/dev/ubi0_0", 1, "", "Error writing output file.\n", "other",
     2, 1, "kept"},
    {"dynamic_second_change_fails_then_restore", "/dev/ubi0_0", 0, back_on(dynamic_volume), "",
     "restored", 1, 1, "gone"},
    {"dynamic_second_change_fails_again", "/dev/ubi0_0", 1, "", "Error writing output file.\n",
     "other", 2, 1, "kept"},
    {"dynamic_cut_at_second_change", "/dev/ubi0_0", 137, "", "", "other", 2, 2, "kept"},
    {"dynamic_cut_at_second_change_then_restore", "/dev/ubi0_0", 0, back_on(dynamic_volume), "",
     "restored", 1, 1, "gone"},
    {"dynamic_cut_at_second_change_again", "/dev/ubi0_0", 137, "", "", "other", 2, 2, "kept"},
    {"dynamic_cut_then_copy_unreadable", "/dev/ubi0_0", 1, "", "Error reading backup file.\n",
     "unchanged", 0, 0, "kept"},
    {"dynamic_cut_then_record_unreadable", "/dev/ubi0_0", 1, "", "Error reading backup file.\n",
     "unchanged", 0, 0, "kept"},
    {"dynamic_size_unreadable", "/dev/ubi0_0", 1, "", "Error reading input file.\n", "restored", 0,
     0, "gone"},
    {"dynamic_busy", "/dev/ubi0_0", 255, "",
     refused(dynamic_volume,
             "it cannot be written: it is read-only, a bad erase block or a busy volume would "
             "have to be written, or it is no longer the device that was read. Nothing was "
             "changed.",
             "Error opening output file.\n"),
     "unchanged", 1, 0, "gone"},
    {"static_stamp_undone", "/dev/ubi0_1", 0, back_on(static_volume), "", "restored", 1, -1,
     "gone"},
    {"static_already_back", "/dev/ubi0_1", 0, already_on(static_volume), "", "restored", 0, 0,
     "gone"},
    {"static_cut_restore", "/dev/ubi0_1", 137, "", "", "other", 0, 0, "kept"},
    {"static_cut_restore_then_restore", "/dev/ubi0_1", 0, back_on(static_volume), "", "restored", 1,
     -1, "gone"},
    {"static_cut_restore_again", "/dev/ubi0_1", 137, "", "", "other", 0, 0, "kept"},
};
// The same name serves as the test's suffix and as the key into the reports, so it has to be
// unique in the table.
INSTANTIATE_TEST_SUITE_P(Devices, RestoreVmTest, testing::ValuesIn(restore_cases),
                         [](const auto &row) { return std::string(row.param.name); });

// The next stamp finishes a cut restore from misc_backup, as it finishes a cut stamp.
TEST_F(RestoreVmTest, NextStampFinishesACutRestoreFromTheBackup) {
  for (const guest_run &row : {
           guest_run{"nand_cut_restore_then_stamp", "/dev/mtd0", "6.0.0-rc1", 0, "", "stamped",
                     "gone", "exact"},
           guest_run{"static_cut_restore_then_stamp", "/dev/ubi0_1", "6.0.0-rc1", 0, "", "stamped",
                     "gone", "exact"},
           guest_run{"dynamic_second_change_fails_then_stamp", "/dev/ubi0_0", "6.0.0-rc1", 0, "",
                     "stamped", "gone", "exact"},
           guest_run{"dynamic_cut_at_second_change_then_stamp", "/dev/ubi0_0", "6.0.0-rc2", 0, "",
                     "stamped", "gone", "exact"},
       }) {
    expect_guest_run(restore_reports(), row);
  }
}

// Nor does it finish a cut restore onto another board at the node.
TEST_F(RestoreVmTest, NextStampRefusesAnotherBoardAtACutRestoresNode) {
  const std::string message = unfinished_restore_naming("/dev/mtd0");
  expect_guest_run(restore_reports(), guest_run{"nand_board_c_stamp", "/dev/mtd0", "8.0.0-rc1", 255,
                                                message.c_str(), "unchanged", "kept", "other"});
}

} // namespace
