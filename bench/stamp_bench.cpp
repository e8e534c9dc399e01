// Measures a whole verstamp run on a 256 MiB image in /dev/shm against two plain cat
// passes over it (cat dev > backup; cat backup > dev), and the tool's peak memory on
// a 256 MiB image against a 1 MiB one.
//
//   stamp_bench VERSTAMP [RUNS]
#include <fcntl.h>
#include <sys/resource.h>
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

struct child_usage {
  double seconds;
  long peak_kib;
};

// Runs a command in `directory`, its stdin and stdout redirected to files when given.
child_usage run(const fs::path &directory, std::vector<std::string> command,
                const char *stdin_file = nullptr, const char *stdout_file = nullptr) {
  const auto started = clock_type::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_WRONLY);
    const int in = stdin_file != nullptr ? open(stdin_file, O_RDONLY) : STDIN_FILENO;
    const int out =
        stdout_file != nullptr ? open(stdout_file, O_WRONLY | O_CREAT | O_TRUNC, 0600) : null_fd;
    if (chdir(directory.c_str()) != 0 || in < 0 || out < 0) {
      _exit(126);
    }
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(null_fd, STDERR_FILENO);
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
  const std::chrono::duration<double> elapsed = clock_type::now() - started;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "stamp_bench: %s failed (status %d)\n", command[0].c_str(), status);
    std::exit(1);
  }
  return {elapsed.count(), usage.ru_maxrss};
}

void make_image(const fs::path &path, std::size_t size) {
  std::vector<char> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i) {
    block[i] = static_cast<char>(i * 131 + 7);
  }
  std::FILE *file = std::fopen(path.c_str(), "wb");
  for (std::size_t written = 0; file != nullptr && written < size; written += block.size()) {
    std::fwrite(block.data(), 1, std::min(block.size(), size - written), file);
  }
  if (file == nullptr || std::fclose(file) != 0) {
    std::fprintf(stderr, "stamp_bench: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s VERSTAMP [RUNS]\n", argv[0]);
    return 2;
  }
  const std::string tool = fs::absolute(argv[1]).string();
  const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
  const fs::path directory = fs::path("/dev/shm") / ("verstamp-bench-" + std::to_string(getpid()));
  fs::create_directories(directory);
  const std::vector<std::string> stamp = {tool, "-d", "dev", "-s", "1.2.3.4.56"};

  make_image(directory / "dev", 1 << 20);
  const long small_peak = run(directory, stamp).peak_kib;

  make_image(directory / "dev", 256 << 20);
  run(directory, stamp); // warm the page cache and create both files once
  std::vector<double> tool_times;
  std::vector<double> cat_times;
  long large_peak = 0;
  for (int i = 0; i < runs; ++i) {
    const child_usage usage = run(directory, stamp);
    tool_times.push_back(usage.seconds);
    large_peak = std::max(large_peak, usage.peak_kib);
    const fs::path dev = directory / "dev";
    const fs::path backup = directory / "backup";
    cat_times.push_back(run(directory, {"cat"}, dev.c_str(), backup.c_str()).seconds +
                        run(directory, {"cat"}, backup.c_str(), dev.c_str()).seconds);
  }
  fs::remove_all(directory);

  const double tool_time = median(tool_times);
  const double cat_time = median(cat_times);
  std::printf("256 MiB image in /dev/shm, median of %d runs\n", runs);
  std::printf("  verstamp run:        %8.1f ms\n", tool_time * 1e3);
  std::printf("  two cat passes:      %8.1f ms\n", cat_time * 1e3);
  std::printf("  ratio verstamp/cat:  %8.2f  (goal: at most 1.00)\n", tool_time / cat_time);
  std::printf("peak memory of verstamp (max RSS)\n");
  std::printf("  1 MiB image:         %8ld KiB\n", small_peak);
  std::printf("  256 MiB image:       %8ld KiB\n", large_peak);
  std::printf("  growth:              %8ld KiB  (goal: at most 1024)\n", large_peak - small_peak);
  return 0;
}
