// SPDX-License-Identifier: Apache-2.0
// The stamp is read back from the medium: a device that answers every write with success
// and keeps nothing never gets status 0. The medium is played by a FUSE file system of
// the tests' own whose pages stay in the cache, so that a read through the cache would
// pass.
#include "tests/tool_runner.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>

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
  status=92
  case $reach in
    direct) device=$(losetup -f --show --direct-io=on "$device") ;;
    buffered) device=$(losetup -f --show --direct-io=off "$device") ;;
  esac && {
    printf %s "$device" > "$store/device_name"
    cd "$store/work" && "$@" -d "$device" -s 1.2.3.4
    status=$?
    cd /
    if [ "$reach" != image ]; then losetup -d "$device"; fi
  }
  stop_fuse "$store/mnt"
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

// Layers that image pipelines stack over the medium, each with a page cache of its own
// between the written device and the store: the status must still tell what the
// medium holds.
struct stack_case {
  const char *name;
  const char *medium; // as above
  const char *stack;  // how the device is reached from the store's "image"
  int status;         // 1 also where the medium keeps the stamp but cannot be reached
};

void PrintTo(const stack_case &row, std::ostream *out) {
  *out << row.name;
}

// Where the device lies in the store: a partition 1 MiB in, or a file on the ext4 file
// system that fills the store.
constexpr std::size_t partition_start = 1 << 20;
constexpr std::size_t device_size = 64 << 10;

bool on_ext4(const stack_case &row) {
  return std::string(row.stack) == "ext4_on_buffered";
}

bool partitioned(const stack_case &row) {
  return std::string(row.stack).find("partition") != std::string::npos;
}

// A shell function for the scripts: "map_image FILE NOTE" starts another process that
// maps FILE and reads its first page, which then stays cached, and returns once it has
// (it writes NOTE); $mapper is its pid.
const std::string map_image_sh = R"(
  map_image() {
    python3 -c 'import mmap, sys, time
with open(sys.argv[1], "rb") as image:
    pages = mmap.mmap(image.fileno(), 0, access=mmap.ACCESS_READ)
    pages[0]
    print("mapped", flush=True)
    time.sleep(60)' "$1" >"$2" &
    mapper=$!
    until [ -s "$2" ]; do sleep 0.05; done
  }
)";

const std::string stamp_through_stack = std::string(start_fuse_sh) + map_image_sh + R"script(
  store=$0 medium=$1 stack=$2 fuse_store=$3
  shift 3
  mkdir "$store/mnt" "$store/fs" || exit 90
  start_fuse "$store/mnt" /usr/bin/python3 "$fuse_store" "$store/mnt" "$medium" "$store/former" \
    "$store/medium" || exit 91
  image=$store/mnt/image loops= mapper= status=92
  # -P: detaching the loop also drops a partition added by hand, once nothing holds it.
  attach() { loop=$(losetup -fP --show "$@") && loops="$loop $loops"; }
  add_partition() { addpart "$loop" 1 2048 128; }
  set_up() {
    case $stack in
      partition) attach --direct-io=off "$image" && add_partition && device=${loop}p1 ;;
      loop_over_partition) attach --direct-io=off "$image" && add_partition &&
        attach --direct-io=off "${loop}p1" && device=$loop ;;
      loop_over_buffered) attach --direct-io=off "$image" && attach --direct-io=off "$loop" &&
        device=$loop ;;
      direct_over_buffered) attach --direct-io=off "$image" && attach --direct-io=on "$loop" &&
        device=$loop ;;
      ext4_on_buffered) attach --direct-io=off "$image" && mount "$loop" "$store/fs" &&
        device=$store/fs/disk.img ;;
      deleted_backing_file) attach --direct-io=off "$image" && rm "$image" && device=$loop ;;
      mapped_elsewhere) map_image "$image" "$store/mapped" && device=$image ;;
      buffered_loop_over_mapped_image) map_image "$image" "$store/mapped" && attach --direct-io=off "$image" &&
        device=$loop ;;
    esac
  }
  if set_up; then
    printf %s "$device" > "$store/device_name"
    cd "$store/work" && "$@" -d "$device" -s 1.2.3.4
    status=$?
  fi
  cd /
  if [ -n "$mapper" ]; then kill "$mapper" && wait "$mapper" 2>/dev/null; fi
  if mountpoint -q "$store/fs"; then umount "$store/fs"; fi
  for loop in $loops; do losetup -d "$loop"; done
  stop_fuse "$store/mnt"
  exit $status
)script";

class StackReadBackTest : public testing::TestWithParam<stack_case> {};

TEST_P(StackReadBackTest, StatusTellsWhatTheMediumHolds) {
  const stack_case &row = GetParam();
  if (const std::string missing = missing_fusepy_mounts(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  if (const std::string missing = missing_loop_devices(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  scratch_directory directory;
  const fs::path dir = directory.path();
  const std::string former = stamped(device_pattern(device_size), "OLD-VERSION-XYZ");
  if (on_ext4(row)) {
    fs::create_directory(dir / "files");
    write_bytes(dir / "files" / "disk.img", former);
    shell("mkfs.ext4 -q -F -d " + (dir / "files").string() + " " + (dir / "former").string() +
          " 8M");
  } else {
    const std::size_t start = partitioned(row) ? partition_start : 0;
    write_bytes(dir / "former", std::string(start, '\x5a') + former);
  }
  fs::create_directory(dir / "work");
  const run_result result =
      run_tool(dir / "work", {},
               {"unshare", "-m", "--propagation", "private", "sh", "-c", stamp_through_stack,
                dir.string(), row.medium, row.stack, FUSE_STORE});
  const std::string device = read_bytes(dir / "device_name");
  const bool keeps = std::string(row.medium).starts_with("keep");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            announced(device, version) + (row.status == 0 ? "" : "Error writing output file.\n"));
  EXPECT_EQ(result.status, row.status);
  const std::string held =
      on_ext4(row)
          ? shell("debugfs -R 'cat /disk.img' " + (dir / "medium").string() + " 2>/dev/null")
          : read_bytes(dir / "medium").substr(partitioned(row) ? partition_start : 0, device_size);
  EXPECT_TRUE(held == (keeps ? stamped(former, version) : former));
  EXPECT_TRUE(read_bytes(dir / "work" / "misc_backup") == former);
}

const stack_case stack_cases[] = {
    {"partition_keeping", "keep", "partition", 0},
    {"partition_dropping", "drop", "partition", 1},
    {"loop_over_partition_keeping", "keep", "loop_over_partition", 0},
    {"loop_over_partition_dropping", "drop", "loop_over_partition", 1},
    {"loop_over_buffered_loop_keeping", "keep", "loop_over_buffered", 0},
    {"loop_over_buffered_loop_dropping", "drop", "loop_over_buffered", 1},
    {"direct_loop_over_buffered_loop_dropping", "drop", "direct_over_buffered", 1},
    {"ext4_on_buffered_loop_keeping", "keep", "ext4_on_buffered", 0},
    {"ext4_on_buffered_loop_dropping", "drop", "ext4_on_buffered", 1},
    {"deleted_backing_file_keeping", "keep", "deleted_backing_file", 0},
    {"deleted_backing_file_dropping", "drop", "deleted_backing_file", 1},
    // A page mapped by another process cannot be dropped, so it cannot be read past.
    {"mapped_elsewhere_keeping", "keep,no-direct", "mapped_elsewhere", 1},
    {"mapped_elsewhere_dropping", "drop,no-direct", "mapped_elsewhere", 1},
    // Under a loop, a mapped page is passed by switching the loop to direct I/O.
    {"buffered_loop_over_mapped_image_keeping", "keep", "buffered_loop_over_mapped_image", 0},
    {"buffered_loop_over_mapped_image_dropping", "drop", "buffered_loop_over_mapped_image", 1},
};
INSTANTIATE_TEST_SUITE_P(Stacks, StackReadBackTest, testing::ValuesIn(stack_cases),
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

// While the read-back has a buffered loop switched to direct I/O (its image's block
// mapped by another process, so it stays cached), a run stopped by SIGTERM ends once the
// loop is back to what its user set, and a loop that refuses to go back fails the run.
// strace holds the direct read of the loop, the one read of it that the run makes, while
// the signal is sent; or it fails the switch back, the fifth request to the loop.
const std::string switched_loop_run = map_image_sh + R"script(
  dir=$0 way=$1
  shift
  map_image "$dir/image" "$dir/mapped"
  loop=$(losetup -f --show --direct-io=off "$dir/image") || exit 90
  printf %s "$loop" >"$dir/device_name"
  cd "$dir/work" || exit 91
  dio() { cat "/sys/block/${loop#/dev/}/loop/dio"; }
  # The shell's own words on the commands that a signal ends are not the tool's.
  exec 3>&2 2>/dev/null
  if [ "$way" = stop ]; then
    ASAN_OPTIONS=detect_leaks=0 strace -f -o /dev/null -P "$loop" -e trace=pread64 \
      -e inject=pread64:delay_enter=2000000 "$@" -d "$loop" -s 1.2.3.4 2>&3 &
    tracer=$!
    tries=0
    until [ "$(dio)" = 1 ] || [ "$tries" -ge 1000 ]; do
      sleep 0.01
      tries=$((tries + 1))
    done
    kill -TERM $(pgrep -P "$tracer")
    wait "$tracer"
  else
    ASAN_OPTIONS=detect_leaks=0 strace -f -o /dev/null -P "$loop" -e trace=ioctl \
      -e inject=ioctl:error=EIO:when=5 "$@" -d "$loop" -s 1.2.3.4 2>&3
  fi
  status=$?
  dio >"$dir/dio_after"
  kill "$mapper" && wait "$mapper" 2>/dev/null
  losetup -d "$loop"
  exit $status
)script";

struct switched_loop_case {
  const char *name;
  const char *way; // "stop": SIGTERM at the direct read; "refuse": the switch back fails
  int status;
  const char *message; // after the two usual lines
  const char *dio_after;
};

void PrintTo(const switched_loop_case &row, std::ostream *out) {
  *out << row.name;
}

class SwitchedLoopTest : public testing::TestWithParam<switched_loop_case> {};

TEST_P(SwitchedLoopTest, RunEndsWithTheLoopAsItsUserSetItOrFails) {
  const switched_loop_case &row = GetParam();
  if (const std::string missing = missing_loop_devices(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  if (system("command -v strace >/dev/null && command -v python3 >/dev/null") != 0) {
    GTEST_SKIP() << "no strace or python3 on this machine to stop the run at its read-back";
  }
  scratch_directory directory;
  const fs::path dir = directory.path();
  const std::string former = stamped(device_pattern(256 << 10), "OLD-VERSION-XYZ");
  write_bytes(dir / "image", former);
  fs::create_directory(dir / "work");
  const run_result result =
      run_tool(dir / "work", {}, {"sh", "-c", switched_loop_run, dir.string(), row.way});
  EXPECT_EQ(result.err, announced(read_bytes(dir / "device_name"), version) + row.message);
  EXPECT_EQ(result.status, row.status);
  EXPECT_EQ(read_bytes(dir / "dio_after"), row.dio_after);
  EXPECT_TRUE(read_bytes(dir / "image") == stamped(former, version));
  EXPECT_TRUE(read_bytes(dir / "work" / "misc_backup") == former);
}

const switched_loop_case switched_loop_cases[] = {
    {"stopped_by_sigterm", "stop", 128 + SIGTERM, "", "0\n"},
    {"loop_refusing_to_go_back", "refuse", 1, "Error writing output file.\n", "1\n"},
};
INSTANTIATE_TEST_SUITE_P(Ways, SwitchedLoopTest, testing::ValuesIn(switched_loop_cases),
                         [](const auto &row) { return std::string(row.param.name); });

} // namespace
