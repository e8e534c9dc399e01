// SPDX-License-Identifier: Apache-2.0
// The stamp is read back from the medium: a device that answers every write with success
// and keeps nothing never gets status 0. The medium is played by a FUSE file system of
// the tests' own whose pages stay in the cache, so that a read through the cache would
// pass.
#include "tests/tool_runner.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>

namespace {

namespace fs = std::filesystem;

const std::string version = "1.2.3.4";

struct medium_case {
  const char *name;
  const char *medium; // "keep" or "drop": what the FUSE file system does with writes,
                      // and ",no-direct" where it refuses direct I/O
  const char *reach;  // "image", or a loop device over it: "direct" or "buffered" I/O
};

void PrintTo(const medium_case &row, std::ostream *out) {
  *out << row.name;
}

class ReadBackTest : public testing::TestWithParam<medium_case> {};

// The file system lives only in the tool's mount namespace; the tool runs in `work`,
// beside it, and the store writes what its medium holds into "medium" when unmounted.
const std::string stamp_on_fuse_store = std::string(start_fuse_sh) + R"script(
  store=$0 medium=$1 reach=$2 fuse_store=$3
  shift 3
  mkdir "$store/mnt" || exit 90
  start_fuse "$store/mnt" /usr/bin/python3 "$fuse_store" "$store/mnt" "$medium" "$store/former" \
    "$store/medium" || exit 91
  device=$store/mnt/image
  case $reach in
    direct) device=$(losetup -f --show --direct-io=on "$device") || exit 92 ;;
    buffered) device=$(losetup -f --show --direct-io=off "$device") || exit 92 ;;
  esac
  printf %s "$device" > "$store/device_name"
  cd "$store/work" || exit 93
  "$@" -d "$device" -s 1.2.3.4
  status=$?
  if [ "$reach" != image ]; then losetup -d "$device"; fi
  cd / && umount "$store/mnt" && wait
  exit $status
)script";

TEST_P(ReadBackTest, StatusTellsWhatTheMediumHolds) {
  const medium_case &row = GetParam();
  if (const std::string missing = missing_fusepy_mounts(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  if (const std::string missing = missing_loop_devices();
      std::string(row.reach) != "image" && !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  scratch_directory directory;
  const fs::path dir = directory.path();
  const std::string former = stamped(device_pattern(64 << 10), "OLD-VERSION-XYZ");
  write_bytes(dir / "former", former);
  fs::create_directory(dir / "work");
  const run_result result =
      run_tool(dir / "work", {},
               {"unshare", "-m", "--propagation", "private", "sh", "-c", stamp_on_fuse_store,
                dir.string(), row.medium, row.reach, FUSE_STORE});
  const std::string device = read_bytes(dir / "device_name");
  const bool keeps = std::string(row.medium).starts_with("keep");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, announced(device, version) + (keeps ? "" : "Error writing output file.\n"));
  EXPECT_EQ(result.status, keeps ? 0 : 1);
  EXPECT_TRUE(read_bytes(dir / "medium") == (keeps ? stamped(former, version) : former));
  EXPECT_TRUE(read_bytes(dir / "work" / "misc_backup") == former);
}

const medium_case medium_cases[] = {
    {"dropping_image", "drop", "image"},
    {"dropping_loop_device", "drop", "direct"},
    {"dropping_buffered_loop_device", "drop", "buffered"},
    {"keeping_image", "keep", "image"},
    {"keeping_loop_device", "keep", "direct"},
    {"keeping_buffered_loop_device", "keep", "buffered"},
    {"keeping_image_without_direct_io", "keep,no-direct", "image"},
    {"dropping_image_without_direct_io", "drop,no-direct", "image"},
};
INSTANTIATE_TEST_SUITE_P(Media, ReadBackTest, testing::ValuesIn(medium_cases),
                         [](const auto &row) { return std::string(row.param.name); });

// A device of 4096-byte logical blocks takes only direct reads of whole such blocks.
TEST(ReadBackLoopTest, DeviceWithLargeLogicalBlocksIsStamped) {
  if (const std::string missing = missing_loop_devices(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  scratch_directory directory;
  const fs::path dir = directory.path();
  const std::string former = stamped(device_pattern(256 << 10), "OLD-VERSION-XYZ");
  write_bytes(dir / "image", former);
  std::string loop = shell("losetup -f --show --sector-size 4096 " + (dir / "image").string());
  loop.pop_back();
  const run_result result = run_tool(dir, {"-d", loop, "-s", version});
  shell("losetup -d " + loop);
  EXPECT_EQ(result.err, announced(loop, version));
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(read_bytes(dir / "image") == stamped(former, version));
  EXPECT_TRUE(read_bytes(dir / "misc_backup") == former);
}

} // namespace
