// SPDX-License-Identifier: Apache-2.0
// Measures a whole verstamp run against the careful way by hand,
//
//   cp DEVICE misc_backup && sync misc_backup &&
//   dd if=FIELD of=DEVICE oflag=seek_bytes seek=160 conv=notrunc,fsync
//
// alternating the two, on four devices: a 256 MiB image in /dev/shm, a 256 MiB loop block
// device over /dev/shm, a 4 GiB sparse image holding 3 MiB of data on ext4, and a 1 GiB
// image on XFS with reflink, and on the sparse image, verstamp-restore after a stamp
// against cp --sparse=always. It also reports the space that the sparse image and its
// backup take, and the tool's peak memory on a 256 MiB image against a 1 MiB one. The
// last three devices need root (loop devices and mounts, in a private mount namespace).
//
//   stamp_bench VERSTAMP [RUNS] [terminal]
//
// With "terminal", the tool's standard error is a pseudo-terminal, as when a person
// watches: the copy then moves in the shorter steps that keep a progress line going.
#include "bench/bench_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace bench;

struct bench_case {
  std::string name;
  fs::path directory; // the working directory of both ways
  std::string device; // as given on the command line
  double goal;
};

struct timing {
  double tool;
  double by_hand;
};

timing compare(const std::string &tool, const bench_case &device, int runs,
               const error_sink &errors) {
  const fs::path field = device.directory / "field";
  shell("printf '1.2.3.4.56\\0\\0\\0\\0\\0' > " + shell_word(field));
  const std::vector<std::string> stamp = {tool, "-d", device.device, "-s", "1.2.3.4.56"};
  const std::vector<std::string> by_hand = {
      "sh", "-c",
      "cp \"$1\" misc_backup && sync misc_backup && dd if=field of=\"$1\" oflag=seek_bytes "
      "seek=160 conv=notrunc,fsync status=none",
      "sh", device.device};
  const fs::path backup = device.directory / "misc_backup";
  run(device.directory, stamp, errors); // warm the caches once
  std::vector<double> tool_times;
  std::vector<double> hand_times;
  for (int i = 0; i < runs; ++i) {
    fs::remove(backup);
    hand_times.push_back(run(device.directory, by_hand).seconds);
    fs::remove(backup);
    tool_times.push_back(run(device.directory, stamp, errors).seconds);
  }
  return {median(tool_times), median(hand_times)};
}

// Putting the backup back after a stamp: verstamp-restore against the copy by hand.
timing compare_restore(const std::string &tool, const bench_case &device, int runs) {
  const std::string restore = (fs::path(tool).parent_path() / "verstamp-restore").string();
  const std::vector<std::string> stamp = {tool, "-d", device.device, "-s", "1.2.3.4.56"};
  const std::vector<std::string> by_hand = {
      "sh", "-c", "cp --sparse=always misc_backup \"$1\" && sync \"$1\"", "sh", device.device};
  std::vector<double> tool_times;
  std::vector<double> hand_times;
  for (int i = 0; i < runs; ++i) {
    run(device.directory, stamp);
    hand_times.push_back(run(device.directory, by_hand).seconds);
    run(device.directory, stamp);
    tool_times.push_back(run(device.directory, {restore, "-d", device.device}).seconds);
  }
  return {median(tool_times), median(hand_times)};
}

void report(const bench_case &device, const timing &times) {
  std::printf("  %-44s %8.1f ms %8.1f ms %6.2f  (goal: at most %.1f)\n", device.name.c_str(),
              times.tool * 1e3, times.by_hand * 1e3, times.tool / times.by_hand, device.goal);
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s VERSTAMP [RUNS]\n", argv[0]);
    return 2;
  }
  const std::string tool = fs::absolute(argv[1]).string();
  const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
  const bool on_terminal = argc > 3 && std::string(argv[3]) == "terminal";
  const error_sink errors = on_terminal ? open_terminal_sink() : error_sink{};
  const fs::path base = fs::path("/dev/shm") / ("verstamp-bench-" + std::to_string(getpid()));
  const fs::path shm = base / "shm";
  fs::create_directories(shm);
  const bool privileged = enter_private_mount_namespace();

  write_data(shm / "small", 0, mib, mib);
  const long small_peak = run(shm, {tool, "-d", "small", "-s", "1.2.3.4.56"}).peak_kib;
  write_data(shm / "image", 0, 256 * mib, 256 * mib);
  const long large_peak = run(shm, {tool, "-d", "image", "-s", "1.2.3.4.56"}).peak_kib;

  std::printf("verstamp against the careful way by hand, median of %d alternating runs%s\n", runs,
              on_terminal ? ", verstamp's stderr on a terminal" : "");
  std::printf("  %-44s %11s %11s %6s\n", "device", "verstamp", "by hand", "ratio");
  const bench_case shm_image{"256 MiB image in /dev/shm", shm, "image", 1.0};
  report(shm_image, compare(tool, shm_image, runs, errors));

  if (!privileged) {
    std::printf("  the loop device, ext4 and XFS cases need root: skipped\n");
  } else {
    const fs::path loop_dir = base / "loop";
    fs::create_directories(loop_dir);
    write_data(loop_dir / "backing", 0, 256 * mib, 256 * mib);
    const std::string loop_name = attach_loop_device(loop_dir / "backing", base / "loop_name");
    const bench_case loop{"256 MiB loop block device over /dev/shm", loop_dir, loop_name, 1.0};
    report(loop, compare(tool, loop, runs, errors));
    shell("losetup -d " + loop_name);

    const fs::path ext4 = mount_file_system(base, "mkfs.ext4", "1g");
    constexpr std::uint64_t sparse_size = 4096 * mib;
    for (const std::uint64_t at : {std::uint64_t{0}, sparse_size / 2, sparse_size - mib}) {
      write_data(ext4 / "image", at, mib, sparse_size);
    }
    const bench_case sparse{"4 GiB sparse image, 3 MiB of data, on ext4", ext4, "image", 1.5};
    report(sparse, compare(tool, sparse, runs, errors));
    const std::uint64_t space =
        allocated_bytes(ext4 / "image") + allocated_bytes(ext4 / "misc_backup");
    const std::uint64_t image_space = allocated_bytes(ext4 / "image");
    const timing restored = compare_restore(tool, sparse, runs);
    std::printf("  space of the sparse image and its backup: %llu KiB for 2 x 3 MiB of data "
                "(goal: within the data plus 1 MiB: %llu KiB)\n",
                static_cast<unsigned long long>(space / 1024),
                static_cast<unsigned long long>((2 * 3 * mib + mib) / 1024));

    std::printf("verstamp-restore after a stamp against cp --sparse=always and sync, median of "
                "%d alternating runs\n",
                runs);
    report({"4 GiB sparse image, 3 MiB of data, on ext4", ext4, "image", 1.0}, restored);
    std::printf("  space of the sparse image: %llu KiB before, %llu KiB after both\n",
                static_cast<unsigned long long>(image_space / 1024),
                static_cast<unsigned long long>(allocated_bytes(ext4 / "image") / 1024));

    const fs::path xfs = mount_file_system(base, "mkfs.xfs", "3g");
    write_data(xfs / "image", 0, 1024 * mib, 1024 * mib);
    const bench_case reflink{"1 GiB image on XFS (reflink)", xfs, "image", 1.5};
    report(reflink, compare(tool, reflink, runs, errors));
    shell("umount " + shell_word(ext4) + " " + shell_word(xfs));
  }
  fs::remove_all(base);

  std::printf("peak memory of verstamp (max RSS)\n");
  std::printf("  1 MiB image:         %8ld KiB\n", small_peak);
  std::printf("  256 MiB image:       %8ld KiB\n", large_peak);
  std::printf("  growth:              %8ld KiB  (goal: at most 1024)\n", large_peak - small_peak);
  return 0;
}
