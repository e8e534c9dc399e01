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
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr std::uint64_t mib = 1 << 20;

struct child_usage {
  double seconds;
  long peak_kib;
};

[[noreturn]] void give_up(const std::string &what) {
  std::fprintf(stderr, "stamp_bench: %s\n", what.c_str());
  std::exit(1);
}

// Where the runs' standard error goes: /dev/null, or a pseudo-terminal whose other end
// is drained after each run.
struct error_sink {
  int terminal = -1;
  int reader = -1;
};

error_sink open_terminal_sink() {
  error_sink sink;
  sink.reader = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (sink.reader < 0 || grantpt(sink.reader) != 0 || unlockpt(sink.reader) != 0) {
    give_up("cannot open a pseudo-terminal");
  }
  sink.terminal = open(ptsname(sink.reader), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (sink.terminal < 0) {
    give_up("cannot open the pseudo-terminal's other end");
  }
  return sink;
}

void drain(const error_sink &sink) {
  pollfd ready{sink.reader, POLLIN, 0};
  char bytes[4096];
  while (sink.reader >= 0 && poll(&ready, 1, 0) > 0 && read(sink.reader, bytes, sizeof bytes) > 0) {
  }
}

// Runs a command in `directory` with its output discarded.
child_usage run(const fs::path &directory, std::vector<std::string> command,
                const error_sink &errors = {}) {
  const auto started = clock_type::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_WRONLY);
    if (chdir(directory.c_str()) != 0 || null_fd < 0) {
      _exit(126);
    }
    dup2(null_fd, STDOUT_FILENO);
    dup2(errors.terminal >= 0 ? errors.terminal : null_fd, STDERR_FILENO);
    std::vector<char *> argv;
    for (std::string &word : command) {
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  drain(errors);
  const std::chrono::duration<double> elapsed = clock_type::now() - started;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    give_up(command[0] + " failed in " + directory.string());
  }
  return {elapsed.count(), usage.ru_maxrss};
}

void shell(const std::string &command) {
  if (std::system(command.c_str()) != 0) {
    give_up("setup failed: " + command);
  }
}

std::string shell_word(const fs::path &path) {
  return "'" + path.string() + "'";
}

// Writes `size` bytes of data at `offset` of `path`, creating it with length `length`.
void write_data(const fs::path &path, std::uint64_t offset, std::uint64_t size,
                std::uint64_t length) {
  std::vector<char> block(mib);
  for (std::size_t i = 0; i < block.size(); ++i) {
    block[i] = static_cast<char>(i * 131 + 7 + offset / mib);
  }
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  bool written = fd >= 0 && ftruncate(fd, static_cast<off_t>(length)) == 0;
  for (std::uint64_t done = 0; written && done < size; done += block.size()) {
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
    written = pwrite(fd, block.data(), count, static_cast<off_t>(offset + done)) ==
              static_cast<ssize_t>(count);
  }
  if (fd < 0 || close(fd) != 0 || !written) {
    give_up("cannot write " + path.string());
  }
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::uint64_t allocated_bytes(const fs::path &path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_blocks) * 512 : 0;
}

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

// Loop devices and mounts made from here on vanish with the process's namespace.
bool enter_private_mount_namespace() {
  return geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
         mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

fs::path mount_file_system(const fs::path &base, const std::string &mkfs, const char *size) {
  const fs::path image = base / (mkfs + ".img");
  const fs::path mount_point = base / mkfs;
  fs::create_directories(mount_point);
  shell("truncate -s " + std::string(size) + " " + shell_word(image) + " && " + mkfs + " -q " +
        shell_word(image) + " && mount -o loop " + shell_word(image) + " " +
        shell_word(mount_point));
  return mount_point;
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
    const std::string loop_list = (base / "loop_name").string();
    shell("losetup -f --show " + shell_word(loop_dir / "backing") + " > " + shell_word(loop_list));
    std::string loop_name;
    if (std::FILE *file = std::fopen(loop_list.c_str(), "r")) {
      char line[64] = {};
      loop_name = std::fgets(line, sizeof line, file) != nullptr ? line : "";
      std::fclose(file);
      loop_name.erase(loop_name.find_last_not_of('\n') + 1);
    }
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
