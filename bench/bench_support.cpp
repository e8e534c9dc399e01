// SPDX-License-Identifier: Apache-2.0
#include "bench/bench_support.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace bench {

[[noreturn]] void give_up(const std::string &what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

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

namespace {

void drain(const error_sink &sink) {
  pollfd ready{sink.reader, POLLIN, 0};
  char bytes[4096];
  while (sink.reader >= 0 && poll(&ready, 1, 0) > 0 && read(sink.reader, bytes, sizeof bytes) > 0) {
  }
}

} // namespace

child_usage run(const fs::path &directory, std::vector<std::string> command,
                const error_sink &errors) {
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
  // Built up in steps: "'" + path + "'" trips GCC 12's -Wrestrict at -O2.
  std::string word = "'";
  word += path.string();
  word += '\'';
  return word;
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

std::string attach_loop_device(const fs::path &backing, const fs::path &name_file) {
  shell("losetup -f --show " + shell_word(backing) + " > " + shell_word(name_file));
  std::string name;
  if (std::FILE *file = std::fopen(name_file.c_str(), "r")) {
    char line[64] = {};
    name = std::fgets(line, sizeof line, file) != nullptr ? line : "";
    std::fclose(file);
    name.erase(name.find_last_not_of('\n') + 1);
  }
  if (name.empty()) {
    give_up("cannot attach a loop device to " + backing.string());
  }
  return name;
}

} // namespace bench
