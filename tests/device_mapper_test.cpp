// SPDX-License-Identifier: Apache-2.0
// Device-mapper on a real kernel in the test VM, over partitions of a RAM disk: a linear
// device is stamped and put back, the partition under it is in use; a snapshot and its
// origin are each stamped without touching the other. And second nodes of raw flash and
// of a UBI volume, as a container's /dev holds them, while a run holds the device.
#include "tests/tool_runner.h"
#include "tests/vm_runner.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> guest_programs = {"/usr/sbin/dmsetup",      "/usr/sbin/flash_erase",
                                                 "/usr/sbin/ubiattach",    "/usr/sbin/ubimkvol",
                                                 "/usr/sbin/ubiupdatevol", "/usr/bin/strace"};

const std::map<std::string, std::string> &device_mapper_reports() {
  static const std::map<std::string, std::string> reports = [] {
    scratch_directory files;
    write_bytes(files.path() / "pattern", device_pattern(256 << 10));
    return guest_cases(run_in_test_vm(VM_SCRIPTS "/device_mapper_guest.sh",
                                      "brd,dm_mod,dm_snapshot,mtdram,ubi", guest_programs,
                                      files.path()));
  }();
  return reports;
}

class DeviceMapperTest : public testing::TestWithParam<guest_run> {
protected:
  void SetUp() override {
    if (const std::string missing = missing_test_vm(guest_programs); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
  }
};

TEST_P(DeviceMapperTest, IsStampedOrRefusedAsTheDocsSay) {
  expect_guest_run(device_mapper_reports(), GetParam());
}

const std::string in_use(const std::string &device) {
  return "Error: " + device +
         " is in use (mounted, perhaps in another mount namespace, swapped on, held by another "
         "driver, or under an attached UBI device). Nothing was changed; free it, then run "
         "again.\nError opening input file.\n";
}
const std::string partition_under_linear = in_use("/dev/ram0p1");
const std::string partition_under_origin = in_use("/dev/ram0p2");
const std::string busy = "Error: another run is stamping this device.\n";

const guest_run device_mapper_cases[] = {
    {"dm_linear", "/dev/dm-0", "2.0.0-rc1", 0, "", "stamped", "gone", "exact"},
    {"dm_partition_under_linear", "/dev/ram0p1", "2.0.0-rc1", 255, partition_under_linear.c_str(),
     "unchanged", "gone", "none"},
    {"dm_snapshot", "/dev/dm-2", "2.0.0-snap", 0, "", "stamped", "gone", "exact"},
    {"dm_origin", "/dev/dm-1", "3.0.0-origin", 0, "", "stamped", "gone", "exact"},
    {"dm_partition_under_origin", "/dev/ram0p2", "2.0.0-rc1", 255, partition_under_origin.c_str(),
     "unchanged", "gone", "none"},
    {"mtd_second_node", "/root/mtd-second", "2.4.2-final", 1, busy.c_str(), "unchanged", "gone",
     "none"},
    {"ubi_second_node", "/root/ubi-second", "2.4.2-final", 1, busy.c_str(), "unchanged", "gone",
     "none"},
};
INSTANTIATE_TEST_SUITE_P(Devices, DeviceMapperTest, testing::ValuesIn(device_mapper_cases),
                         [](const testing::TestParamInfo<guest_run> &row) {
                           return std::string(row.param.name);
                         });

class DeviceMapperReportTest : public DeviceMapperTest {};

// The linear device takes its backup back; a snapshot and its origin keep apart what each
// was stamped with; the runs that held the devices end as ever.
TEST_F(DeviceMapperReportTest, EachDeviceKeepsItsOwnBytes) {
  const std::map<std::string, std::string> &reports = device_mapper_reports();
  const auto report = [&](const char *name) {
    const auto found = reports.find(name);
    return found == reports.end() ? std::string("no report") : found->second;
  };
  EXPECT_EQ(report("dm_linear_restored"),
            "status 0\n@@stdout\nmisc_backup is back on /dev/dm-0.\n@@stderr\nDevice specified "
            "is: /dev/dm-0\n@@end\ndevice holds misc_backup\n");
  // The origin keeps its former field, OLDVERSION0001.
  EXPECT_EQ(report("origin_after_the_snapshot_was_stamped"),
            "field 4f 4c 44 56 45 52 53 49 4f 4e 30 30 30 31 00 \n");
  // The snapshot keeps its own stamp, 2.0.0-snap.
  EXPECT_EQ(report("snapshot_after_the_origin_was_stamped"),
            "field 32 2e 30 2e 30 2d 73 6e 61 70 00 00 00 00 00 \n");
  EXPECT_EQ(report("mtd_holder"), "status 0\n");
  EXPECT_EQ(report("ubi_holder"), "status 0\n");
}

} // namespace
