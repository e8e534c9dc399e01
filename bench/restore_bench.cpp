// SPDX-License-Identifier: Apache-2.0
// Measures verstamp-restore against the careful way by hand, alternating the two, median
// of RUNS, at each size:
//
//   undo of a stamp:      cmp DEVICE misc_backup; dd the field back (conv=notrunc,fsync);
//                         cmp DEVICE misc_backup
//   --whole, 1 % or every 4 KiB block differing:
//                         dd if=misc_backup of=DEVICE bs=1M conv=notrunc,fsync;
//                         cmp DEVICE misc_backup
//
// on images in /dev/shm, on ext4, on XFS (reflink) and on btrfs, and on a loop device over
// /dev/shm; then the tool's peak memory for the undo and for --whole over a device that
// differs everywhere, on a small and a large image in /dev/shm. All but the image in
// /dev/shm need root (loop devices and mounts, in a private mount namespace).
//
//   restore_bench VERSTAMP [RUNS] [SIZE_MIB...]    (sizes 64 256 1024 by default)
#include "bench/bench_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace bench;

constexpr std::uint64_t block = 4096;

// What the device holds before a run, against its backup.
enum class state { stamped, one_in_a_hundred, every_block };

struct scenario {
  state before;
  const char *name;
  double goal;
};

constexpr scenario scenarios[] = {
    {state::stamped, "undo", 1.0},
    {state::one_in_a_hundred, "--whole, 1 % of blocks", 1.0},
    {state::every_block, "--whole, every block", 1.3},
};

// Writes a pattern that `salt` varies over the `length` bytes of `path`, or over every
// `step`-th 4 KiB block only where `step` is more than 1.
void overwrite(const std::string &path, std::uint64_t length, unsigned salt, std::uint64_t step) {
  std::vector<char> bytes(static_cast<std::size_t>(step == 1 ? mib : block));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>(i * 131 + salt * 17 + 7);
  }
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  bool written = fd >= 0;
  const std::uint64_t stride = step == 1 ? bytes.size() : step * block;
  for (std::uint64_t at = step == 1 ? 0 : block; written && at < length; at += stride) {
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), length - at));
    bytes[0] = static_cast<char>(at / block); // no two blocks alike
    written =
        pwrite(fd, bytes.data(), count, static_cast<off_t>(at)) == static_cast<ssize_t>(count);
  }
  if (fd < 0 || fsync(fd) != 0 || close(fd) != 0 || !written) {
    give_up("cannot write " + path);
  }
}

struct device {
  std::string name;
  fs::path directory;
  std::string path; // as given on the command line, in `directory`
  std::uint64_t length;

  std::string where() const { return path.starts_with('/') ? path : (directory / path).string(); }
};

struct tools {
  std::string stamp;
  std::string restore;
};

// Brings the device into `before`: its backup as it was, then stamped and changed.
void prepare(const tools &tool, const device &dev, state before) {
  overwrite(dev.where(), dev.length, 1, 1);
  fs::remove(dev.directory / "misc_backup");
  run(dev.directory, {tool.stamp, "-d", dev.path, "-s", "1.2.3.4.56"});
  if (before == state::one_in_a_hundred) {
    overwrite(dev.where(), dev.length, 2, 100);
  } else if (before == state::every_block) {
    overwrite(dev.where(), dev.length, 3, 1);
  }
}

std::vector<std::string> by_hand(const device &dev, state before) {
  const std::string compare_then_field =
      "cmp -s \"$1\" misc_backup; dd if=misc_backup of=\"$1\" bs=1 skip=160 seek=160 count=15 "
      "conv=notrunc,fsync status=none && cmp \"$1\" misc_backup";
  const std::string copy_then_compare =
      "dd if=misc_backup of=\"$1\" bs=1M conv=notrunc,fsync status=none && cmp \"$1\" misc_backup";
  return {"sh", "-c", before == state::stamped ? compare_then_field : copy_then_compare, "sh",
          dev.path};
}

std::vector<std::string> restore_command(const tools &tool, const device &dev, state before) {
  if (before == state::stamped) {
    return {tool.restore, "-d", dev.path};
  }
  return {tool.restore, "--whole", "-d", dev.path};
}

struct timing {
  double tool;
  double by_hand;
  long peak_kib;
};

timing measure(const tools &tool, const device &dev, state before, int runs) {
  std::vector<double> tool_times;
  std::vector<double> hand_times;
  long peak = 0;
  for (int i = 0; i < runs; ++i) {
    prepare(tool, dev, before);
    hand_times.push_back(run(dev.directory, by_hand(dev, before)).seconds);
    prepare(tool, dev, before);
    const child_usage used = run(dev.directory, restore_command(tool, dev, before));
    shell("cmp -s " + shell_word(dev.where()) + " " + shell_word(dev.directory / "misc_backup"));
    tool_times.push_back(used.seconds);
    peak = std::max(peak, used.peak_kib);
  }
  return {median(tool_times), median(hand_times), peak};
}

// The table's rows for one kind of device at every size, and the growth of the time
// from one size to the next.
void measure_kind(const tools &tool, const std::string &kind, const fs::path &directory,
                  const std::vector<std::uint64_t> &sizes, int runs,
                  const std::function<std::string(const fs::path &, std::uint64_t)> &make) {
  for (const scenario &how : scenarios) {
    double previous = 0;
    std::uint64_t previous_size = 0;
    for (const std::uint64_t size : sizes) {
      const device dev{kind, directory, make(directory, size * mib), size * mib};
      const timing times = measure(tool, dev, how.before, runs);
      std::printf("  %-24s %5llu MiB  %-22s %9.1f ms %9.1f ms %6.2f (goal %.1f) %7ld KiB",
                  kind.c_str(), static_cast<unsigned long long>(size), how.name, times.tool * 1e3,
                  times.by_hand * 1e3, times.tool / times.by_hand, how.goal, times.peak_kib);
      if (previous > 0) {
        std::printf("  x%.2f for x%llu", times.tool / previous,
                    static_cast<unsigned long long>(size / previous_size));
      }
      std::printf("\n");
      std::fflush(stdout);
      previous = times.tool;
      previous_size = size;
    }
  }
  fs::remove(directory / "image");
  fs::remove(directory / "misc_backup");
}

std::string image_in(const fs::path &directory, std::uint64_t length) {
  const fs::path image = directory / "image";
  fs::remove(image);
  write_data(image, 0, 0, length);
  return "image";
}

// Loop devices over a file in /dev/shm, one at a time: each new one detaches the one
// before.
class loop_over_shm {
public:
  std::string operator()(const fs::path &directory, std::uint64_t length) {
    detach();
    const fs::path backing = directory / "backing";
    fs::remove(backing);
    write_data(backing, 0, 0, length);
    attached_ = attach_loop_device(backing, directory / "loop_name");
    return attached_;
  }

  void detach() {
    if (!attached_.empty()) {
      shell("losetup -d " + attached_);
      attached_.clear();
    }
  }

private:
  std::string attached_;
};

// Peak memory of the undo and of --whole over a device that differs everywhere, at a
// small and a large size, on images in /dev/shm.
void measure_memory(const tools &tool, const fs::path &directory) {
  std::printf("peak memory of verstamp-restore (max RSS), images in /dev/shm\n");
  for (const scenario &how : {scenarios[0], scenarios[2]}) {
    long peaks[2] = {};
    const std::uint64_t sizes[2] = {64, 2048};
    for (int i = 0; i < 2; ++i) {
      const device dev{"image", directory, image_in(directory, sizes[i] * mib), sizes[i] * mib};
      prepare(tool, dev, how.before);
      peaks[i] = run(directory, restore_command(tool, dev, how.before)).peak_kib;
    }
    std::printf("  %-22s 64 MiB %7ld KiB, 2 GiB %7ld KiB: growth %6ld KiB (goal: at most 2048)\n",
                how.name, peaks[0], peaks[1], peaks[1] - peaks[0]);
  }
  fs::remove(directory / "image");
  fs::remove(directory / "misc_backup");
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s VERSTAMP [RUNS] [SIZE_MIB...]\n", argv[0]);
    return 2;
  }
  const std::string stamp = fs::absolute(argv[1]).string();
  const tools tool{stamp, (fs::path(stamp).parent_path() / "verstamp-restore").string()};
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  std::vector<std::uint64_t> sizes;
  for (int i = 3; i < argc; ++i) {
    sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  }
  if (sizes.empty()) {
    sizes = {64, 256, 1024};
  }
  const fs::path base =
      fs::path("/dev/shm") / ("verstamp-restore-bench-" + std::to_string(getpid()));
  const fs::path shm = base / "shm";
  fs::create_directories(shm);
  const bool privileged = enter_private_mount_namespace();

  std::printf("verstamp-restore against the careful way by hand, median of %d alternating runs\n",
              runs);
  std::printf("  %-24s %9s  %-22s %12s %12s %6s %10s %10s\n", "device", "size", "case", "restore",
              "by hand", "ratio", "", "peak");
  measure_kind(tool, "image in /dev/shm", shm, sizes, runs, image_in);
  if (!privileged) {
    std::printf("  ext4, XFS, btrfs and the loop device need root: skipped\n");
  } else {
    const std::uint64_t largest = *std::max_element(sizes.begin(), sizes.end());
    const std::string room = std::to_string(3 * largest + 512) + "M";
    for (const auto &[kind, mkfs] :
         std::map<std::string, std::string>{{"image on btrfs", "mkfs.btrfs"},
                                            {"image on ext4", "mkfs.ext4"},
                                            {"image on XFS (reflink)", "mkfs.xfs"}}) {
      const fs::path mounted = mount_file_system(base, mkfs, room.c_str());
      measure_kind(tool, kind, mounted, sizes, runs, image_in);
      shell("umount " + shell_word(mounted));
      fs::remove(base / (mkfs + ".img"));
    }
    const fs::path loop_dir = base / "loop";
    fs::create_directories(loop_dir);
    loop_over_shm loops;
    measure_kind(tool, "loop device over shm", loop_dir, sizes, runs, std::ref(loops));
    loops.detach();
  }
  measure_memory(tool, shm);
  fs::remove_all(base);
  return 0;
}
