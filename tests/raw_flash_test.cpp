// Raw flash (MTD) on a real kernel in the test VM: NAND simulated by nandsim, programmed
// as real NAND is (a write into a page that was not erased ANDs into it), and a RAM MTD.
#include "tests/tool_runner.h"
#include "tests/vm_runner.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>

namespace {

// One boot runs every case; each test then reads its own report.
const std::map<std::string, std::string> &flash_reports() {
  static const std::map<std::string, std::string> reports = [] {
    scratch_directory files;
    write_bytes(files.path() / "pattern", device_pattern(256 << 10));
    return guest_cases(run_in_test_vm(VM_SCRIPTS "/raw_flash_guest.sh", "nandsim,mtdram",
                                      {"/usr/bin/script"}, files.path()));
  }();
  return reports;
}

std::string flash_report(const std::string &name) {
  const auto found = flash_reports().find(name);
  return found != flash_reports().end() ? found->second : "";
}

class RawFlashTest : public testing::TestWithParam<guest_run> {
protected:
  void SetUp() override {
    if (const std::string missing = missing_test_vm({"/usr/bin/script"}); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
  }
};

TEST_P(RawFlashTest, StampsOrRefusesAndKeepsTheBackupWhole) {
  expect_guest_run(flash_reports(), GetParam());
}

const guest_run flash_cases[] = {
    {"nand_2k_pages", "/dev/mtd0", "2.0.0-rc1", 0, "", "stamped"},
    {"nand_2k_pages_shorter_version", "/dev/mtd0", "1.0.0-a", 0, "", "stamped"},
    {"read_only_node", "/dev/mtd0ro", "3.0.0-ro", 255, "Error opening output file.\n", "unchanged"},
    {"nand_512_pages", "/dev/mtd0", "2.0.0-rc1", 0, "", "stamped"},
    {"nand_512_pages_shorter_version", "/dev/mtd0", "1.0.0-a", 0, "", "stamped"},
    {"one_erase_first_run", "/dev/mtd0", "2.0.0-rc1", 0, "", "stamped"},
    {"one_erase_same_version", "/dev/mtd0", "2.0.0-rc1", 0, "", "stamped"},
    {"bad_block", "/dev/mtd0", "2.0.0-rc1", 255, "Error opening output file.\n", "unchanged"},
    {"erase_fails", "/dev/mtd0", "2.0.0-rc1", 1, "Error writing output file.\n", ""},
    {"page_write_fails", "/dev/mtd0", "2.0.0-rc1", 1, "Error writing output file.\n", ""},
    {"ram_mtd", "/dev/mtd0", "2.0.0-rc1", 0, "", "stamped"},
    {"ram_mtd_shorter_version", "/dev/mtd0", "1.0.0-a", 0, "", "stamped"},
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

} // namespace
