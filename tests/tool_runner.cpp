// SPDX-License-Identifier: Apache-2.0
#include "tests/tool_runner.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>

namespace {

// Starts the tool as a child process for the tests and supplies the files, devices and expected
// texts they compare with. A run goes from tool_command, which builds the words, through a fork to
// exec_in, which changes directory and puts the tool's own directory first on PATH; the parent
// drains both pipes and only then waits for the child. The missing_ functions return a reason to
// skip, or an empty string. Helpers that fail record it with the running test, so they are meant
// to be called from within one.
std::vector<char *> as_argv(std::vector<std::string> &words) {
  std::vector<char *> argv;
  for (std::string &word : words) {
    // The pointers lead into the strings themselves, so words must stay alive and unchanged until
    // the exec.
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  return argv;
}

// A signal is folded in as a shell does it: a process killed by SIGKILL, 9, gives 137, which no
// test confuses with a plain 0 or 1.
int exit_status(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

// Reads both pipes to their ends, whichever the child fills first.
void drain(int out_fd, int err_fd, std::string &out, std::string &err) {
  std::array<pollfd, 2> fds = {pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
  std::array<std::string *, 2> sinks = {&out, &err};
  int open_fds = 2;
  while (open_fds > 0 && poll(fds.data(), fds.size(), -1) > 0) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Any event counts, not just POLLIN: a closed pipe may report only POLLHUP, and the read
      // then returns 0 and retires it.
      if (fds[i].revents == 0) {
        continue;
      }
      std::array<char, 4096> buffer;
      const ssize_t got = read(fds[i].fd, buffer.data(), buffer.size());
      if (got <= 0) {
        // poll skips a negative descriptor and clears its revents, so a finished pipe is not read
        // again while the other one is still open.
        fds[i].fd = -1;
        --open_fds;
      } else {
        sinks[i]->append(buffer.data(), static_cast<std::size_t>(got));
      }
    }
  }
}

// A command made ready to run in a child before the fork: the tests start runs from
// several threads at once, and a child of a process with threads may take no lock (an
// allocation, setenv) before it execs, or it may wait for ever on one that another thread
// held at the fork.
class prepared_command {
public:
  // The tool is found by its name on a PATH that starts with its own folder, so that it
  // sees "verstamp" as argv[0] whether it is started directly or by a wrapper.
  prepared_command(std::vector<std::string> command, const std::filesystem::path &tool)
      : words_(std::move(command)) {
    const char *path = std::getenv("PATH");
    const std::string search =
        tool.parent_path().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
    program_ = found_on(search, words_.front());
    argv_ = as_argv(words_);
    for (char **variable = environ; *variable != nullptr; ++variable) {
      if (std::string_view(*variable).substr(0, 5) != "PATH=") {
        environment_.emplace_back(*variable);
      }
    }
    environment_.push_back("PATH=" + search);
    // A test of seals names its key; every other run has none, as a board whose root file
    // system is read-only has none, and so never touches this machine's own key.
    if (std::getenv("VERSTAMP_KEY") == nullptr) {
      environment_.push_back("VERSTAMP_KEY=" + std::string(no_key));
    }
    envp_ = as_argv(environment_);
  }

  prepared_command(const prepared_command &) = delete;
  prepared_command &operator=(const prepared_command &) = delete;

  // In the child: only calls that take no lock.
  [[noreturn]] void exec_in(const std::filesystem::path &directory) const {
    if (chdir(directory.c_str()) == 0) {
      execve(program_.c_str(), argv_.data(), envp_.data());
    }
    _exit(127);
  }

private:
  static std::string found_on(const std::string &search, const std::string &name) {
    if (name.find('/') != std::string::npos) {
      return name;
    }
    for (std::size_t start = 0, end = 0; start <= search.size(); start = end + 1) {
      end = std::min(search.find(':', start), search.size());
      const std::string candidate =
          (end > start ? search.substr(start, end - start) : std::string(".")) + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    return name;
  }

  std::vector<std::string> words_;
  std::string program_;
  std::vector<char *> argv_;
  std::vector<std::string> environment_;
  std::vector<char *> envp_;
};

} // namespace

std::filesystem::path built_tool() {
  return VERSTAMP_BINARY;
}

std::filesystem::path tool_copy_in(const std::filesystem::path &directory) {
  const std::filesystem::path copy = directory / "verstamp";
  std::filesystem::copy_file(built_tool(), copy);
  std::filesystem::permissions(copy, std::filesystem::perms(0755));
  std::filesystem::create_symlink("verstamp", directory / "verstamp-restore");
  return copy;
}

std::vector<std::string> tool_command(const std::vector<std::string> &args,
                                      const std::filesystem::path &tool,
                                      const std::string &program) {
  std::vector<std::string> command;
  const std::string emulator = VERSTAMP_EMULATOR;
  // Splits the emulator's words at each '|': "emu|-L|/lib" gives emu, -L and /lib. Without a
  // further '|' find returns npos, min turns that into the size, and the loop ends.
  for (std::size_t start = 0, end = 0; start < emulator.size(); start = end + 1) {
    end = std::min(emulator.find('|', start), emulator.size());
    command.push_back(emulator.substr(start, end - start));
  }
  if (!command.empty()) {
    // The emulator needs the file's path, so the name for argv[0] is passed apart from it, with
    // -0. Without an emulator the bare name serves as both, and PATH leads to the file.
    command.insert(command.end(), {"-0", program, tool.string()});
  } else {
    command = {program};
  }
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

namespace {

run_result run_program(const std::filesystem::path &directory, const std::vector<std::string> &args,
                       const std::vector<std::string> &wrapper, const std::filesystem::path &tool,
                       const std::string &program) {
  std::vector<std::string> command = wrapper;
  const std::vector<std::string> tool_words = tool_command(args, tool, program);
  command.insert(command.end(), tool_words.begin(), tool_words.end());
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {"", "", -1};
  }
  const prepared_command prepared(command, tool);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    prepared.exec_in(directory);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  run_result result{"", "", -1};
  drain(out_pipe[0], err_pipe[0], result.out, result.err);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  result.status = exit_status(wait_status);
  return result;
}

} // namespace

run_result run_tool(const std::filesystem::path &directory, const std::vector<std::string> &args,
                    const std::vector<std::string> &wrapper, const std::filesystem::path &tool) {
  return run_program(directory, args, wrapper, tool, "verstamp");
}

run_result run_restore(const std::filesystem::path &directory, const std::vector<std::string> &args,
                       const std::vector<std::string> &wrapper, const std::filesystem::path &tool) {
  return run_program(directory, args, wrapper, tool, "verstamp-restore");
}

pid_t start_tool(const std::filesystem::path &directory, const std::vector<std::string> &args) {
  const prepared_command prepared(tool_command(args), built_tool());
  const pid_t pid = fork();
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDOUT_FILENO);
    dup2(null_fd, STDERR_FILENO);
    prepared.exec_in(directory);
  }
  return pid;
}

std::vector<std::string> under_strace(const std::vector<std::string> &options) {
  const char *asan_options = std::getenv("ASAN_OPTIONS");
  // The leak setting is appended, so options already in the environment are kept; with none set
  // the value is just ":detect_leaks=0". env sets it for strace, which hands it on to the tool.
  std::vector<std::string> wrapper = {"env",
                                      std::string("ASAN_OPTIONS=") +
                                          (asan_options != nullptr ? asan_options : "") +
                                          ":detect_leaks=0",
                                      "strace"};
  wrapper.insert(wrapper.end(), options.begin(), options.end());
  return wrapper;
}

std::string shell(const std::string &command) {
  std::FILE *pipe = popen(command.c_str(), "r");
  std::string output;
  std::array<char, 4096> buffer;
  std::size_t got = 0;
  while (pipe != nullptr && (got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
    output.append(buffer.data(), got);
  }
  const int status = pipe != nullptr ? pclose(pipe) : -1;
  // A failure is recorded without stopping, so the caller still gets the output read so far, or an
  // empty string when popen failed.
  EXPECT_EQ(status, 0) << "command failed: " << command;
  return output;
}

std::string missing_root() {
  return geteuid() == 0 ? "" : "needs root";
}

std::string missing_loop_devices() {
  if (!missing_root().empty()) {
    return "loop devices need root";
  }
  if (access("/dev/loop-control", W_OK) != 0) {
    return "no /dev/loop-control on this machine";
  }
  return "";
}

// A build chroot whose root is no mount point refuses to make its mounts private, though
// it runs as root: so the namespace is made once, to find out.
std::string missing_private_mounts() {
  // Tried on the first call only; later calls in this process return the same answer.
  static const std::string missing = []() -> std::string {
    if (!missing_root().empty()) {
      return "a private mount namespace needs root";
    }
    const int status = system("unshare -m --propagation private true 2>/dev/null");
    return status == 0 ? std::string()
                       : std::string("no private mount namespace can be made here (unshare -m)");
  }();
  return missing;
}

std::string missing_fusepy_mounts() {
  if (const std::string missing = missing_private_mounts(); !missing.empty()) {
    return missing;
  }
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    return "no /dev/fuse on this machine";
  }
  if (system("/usr/bin/python3 -c 'import fusepy' 2>/dev/null") != 0) {
    return "no python3-fusepy on this machine";
  }
  return "";
}

// A file that cannot be opened reads as empty, with no failure recorded.
std::string read_bytes(const std::filesystem::path &path) {
  std::ifstream stream(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(stream), {}};
}

void write_bytes(const std::filesystem::path &path, const std::string &bytes) {
  std::ofstream stream(path, std::ios::binary | std::ios::trunc);
  stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // ASSERT leaves only this function: the test is marked as failed, but its caller goes on.
  ASSERT_TRUE(stream.good()) << "cannot write " << path;
}

std::set<std::string> entries(const std::filesystem::path &directory) {
  std::set<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename();
    if (name != ".misc_backup.lock") {
      names.insert(name);
    }
  }
  return names;
}

scratch_directory::scratch_directory() {
  // An array and not a pointer to a literal, since mkdtemp writes the chosen name over the X's.
  char name[] = "/tmp/verstamp-test-XXXXXX";
  if (mkdtemp(name) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  path_ = name;
  // Open to an unprivileged run of the tool, as an ordinary directory would be.
  std::filesystem::permissions(path_, std::filesystem::perms(0755));
}

scratch_directory::~scratch_directory() {
  std::error_code ignored;
  // The overload with an error code does not throw on a failed removal, which would end the
  // process from within a destructor.
  std::filesystem::remove_all(path_, ignored);
}

loop_device::loop_device(const std::filesystem::path &image, bool read_only) {
  path_ = shell(std::string("losetup -f --show ") + (read_only ? "-r " : "") + image.string());
  // losetup prints the device's name with a newline, which must not get into the tool's arguments.
  while (!path_.empty() && path_.back() == '\n') {
    path_.pop_back();
  }
}

loop_device::~loop_device() {
  // Empty when losetup failed; there is then nothing to detach.
  if (!path_.empty()) {
    shell("losetup -d " + path_);
  }
}

std::string unfinished_restore_naming(const std::string &device) {
  return "Error: putting misc_backup back onto " + device + " did not finish. Finish it first " +
         "with verstamp-restore -d " + device +
         " in this directory, or move misc_backup and .misc_backup.pending away.\n"
         "Error opening backup file.\n";
}

std::string announced(const std::string &device, const std::string &version) {
  return "Device specified is: " + device +
         "\n--set_version set. VERSION will be changed to: " + version + "\n";
}

std::string stamped(std::string bytes, const std::string &version) {
  for (std::size_t i = 0; i < 15 && 160 + i < bytes.size(); ++i) {
    bytes[160 + i] = i < version.size() ? version[i] : '\0';
  }
  return bytes;
}

std::string device_pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // 31 is odd, so 256 bytes in a row from a multiple of 256 take every value once; i / 256
    // shifts each such block by one, so byte 0 is 0 and byte 256 is 1. Neighbouring blocks that
    // were swapped thus show up. The pattern repeats after 64 KiB.
    bytes[i] = static_cast<char>((i * 31 + i / 256) & 0xFF);
  }
  // back() on an empty string is undefined, and a size of 0 is used.
  if (size > 0) {
    bytes.back() = '\xFF';
  }
  return bytes;
}

// The device appears twice and must be spelled as the tool prints it, since the text is compared
// exactly.
std::string unfinished_refusal_naming(const std::string &device) {
  return "Error: misc_backup holds " + device +
         " as it was before a stamping that did not finish. Put it back onto " + device +
         " first, or move misc_backup and .misc_backup.pending away.\nError opening backup "
         "file.\n";
}
