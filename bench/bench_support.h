// SPDX-License-Identifier: Apache-2.0
// What the benchmarks share: running a command and timing it, setting up devices, and
// the figures' arithmetic.
#ifndef BENCH_BENCH_SUPPORT_H
#define BENCH_BENCH_SUPPORT_H

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr std::uint64_t mib = 1 << 20;

struct child_usage {
  double seconds;
  long peak_kib;
};

// Ends the benchmark: a figure from a failed run would be no figure.
[[noreturn]] void give_up(const std::string &what);

// Where the runs' standard error goes: /dev/null, or a pseudo-terminal whose other end
// is drained after each run.
struct error_sink {
  int terminal = -1;
  int reader = -1;
};
error_sink open_terminal_sink();

// Runs a command in `directory` with its output discarded; gives up where it fails.
child_usage run(const fs::path &directory, std::vector<std::string> command,
                const error_sink &errors = {});

// Runs a shell command that sets something up; gives up where it fails.
void shell(const std::string &command);
std::string shell_word(const fs::path &path);

// Writes `size` bytes of data at `offset` of `path`, creating it with length `length`.
void write_data(const fs::path &path, std::uint64_t offset, std::uint64_t size,
                std::uint64_t length);

double median(std::vector<double> values);
std::uint64_t allocated_bytes(const fs::path &path);

// Loop devices and mounts made from here on vanish with the process's namespace; false
// where that cannot be (not root).
bool enter_private_mount_namespace();

// A file system made by `mkfs` on an image of `size` under `base`, loop-mounted.
fs::path mount_file_system(const fs::path &base, const std::string &mkfs, const char *size);

// A loop device over `backing`; its name is passed through `name_file`.
std::string attach_loop_device(const fs::path &backing, const fs::path &name_file);

} // namespace bench

#endif
