// SPDX-License-Identifier: Apache-2.0
// Status 0 is a promise that the stamp outlives a power cut: a UBI volume on block2mtd
// over the VM's disk, stamped, then the VM powered off without a sync and booted again.
#include "tests/tool_runner.h"
#include "tests/vm_runner.h"

#include <gtest/gtest.h>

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

} // namespace
