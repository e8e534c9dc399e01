// SPDX-License-Identifier: Apache-2.0
// Runs the built verstamp in a directory of its own and captures what it does.
#ifndef TESTS_TOOL_RUNNER_H
#define TESTS_TOOL_RUNNER_H

#include <sys/types.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

struct run_result {
  std::string out;
  std::string err;
  int status; // the exit status, or 128 plus the signal that ended the process
};

// The binary that the build made.
std::filesystem::path built_tool();

// Where a run finds no key unless a test names one in VERSTAMP_KEY: a path that can be
// neither read nor made.
inline constexpr const char *no_key = "/dev/null/verstamp-key";

// A copy of the built tool in `directory`, for a run as another user, who may not reach
// the build tree, with its second name beside it.
std::filesystem::path tool_copy_in(const std::filesystem::path &directory);

// The tool's command: the emulator (when cross-built), the binary, then `args`.
// The tool sees `program` as argv[0]: "verstamp", or "verstamp-restore", the name the
// build gives it beside the binary.
std::vector<std::string> tool_command(const std::vector<std::string> &args,
                                      const std::filesystem::path &tool = built_tool(),
                                      const std::string &program = "verstamp");

// Runs `wrapper` followed by the tool's command, in `directory`. A wrapper such as
// {"setpriv", ...} or {"unshare", "-m", "sh", "-c", script, "sh"} runs the tool under
// other conditions.
run_result run_tool(const std::filesystem::path &directory, const std::vector<std::string> &args,
                    const std::vector<std::string> &wrapper = {},
                    const std::filesystem::path &tool = built_tool());

// Runs the tool as verstamp-restore, as run_tool runs it as verstamp.
run_result run_restore(const std::filesystem::path &directory, const std::vector<std::string> &args,
                       const std::vector<std::string> &wrapper = {},
                       const std::filesystem::path &tool = built_tool());

// Starts the tool in `directory` with its output discarded; returns its pid.
pid_t start_tool(const std::filesystem::path &directory, const std::vector<std::string> &args);

// A wrapper that runs the tool under strace with `options`. LeakSanitizer cannot work
// under ptrace, so a sanitized tool is told not to look for leaks there.
std::vector<std::string> under_strace(const std::vector<std::string> &options);

// Runs a shell command; returns its standard output, or fails the current test.
std::string shell(const std::string &command);

// What the tests may need and the machine may lack; empty when it is there.
std::string missing_root();
std::string missing_loop_devices();
std::string missing_private_mounts(); // root, and a private mount namespace can be made
std::string missing_fusepy_mounts();  // those, /dev/fuse and python3-fusepy

// A shell function for the tests' scripts: "start_fuse MOUNTPOINT COMMAND..." starts the
// FUSE file system COMMAND in the background and returns once MOUNTPOINT is mounted, or
// fails after 20 seconds. The script's "wait" then waits for the file system to end.
inline constexpr const char *start_fuse_sh = R"(
  start_fuse() {
    mounted_at=$1
    shift
    "$@" &
    tries=0
    until mountpoint -q "$mounted_at"; do
      tries=$((tries + 1))
      [ "$tries" -lt 400 ] || return 1
      sleep 0.05
    done
  }
  # A detached loop device lets go of its file a moment later, so a busy unmount is
  # tried again; then the file system's process is waited for.
  stop_fuse() {
    tries=0
    until umount "$1" 2>/dev/null; do
      tries=$((tries + 1))
      [ "$tries" -lt 200 ] || { umount "$1"; return 1; }
      sleep 0.05
    done
    wait
  }
)";

std::string read_bytes(const std::filesystem::path &path);
void write_bytes(const std::filesystem::path &path, const std::string &bytes);
// The names in `directory`, but for the lock file that every run leaves there for good.
std::set<std::string> entries(const std::filesystem::path &directory);

// A fresh directory under /tmp, removed with everything in it at the end of the test.
class scratch_directory {
public:
  scratch_directory();
  ~scratch_directory();
  scratch_directory(const scratch_directory &) = delete;
  scratch_directory &operator=(const scratch_directory &) = delete;
  const std::filesystem::path &path() const { return path_; }

private:
  std::filesystem::path path_;
};

// A loop device over an image file, detached at the end of its scope.
class loop_device {
public:
  loop_device(const std::filesystem::path &image, bool read_only);
  ~loop_device();
  loop_device(const loop_device &) = delete;
  loop_device &operator=(const loop_device &) = delete;
  const std::string &path() const { return path_; }

private:
  std::string path_;
};

// The last lines of a run refused by an unreadable record of an unfinished write-back.
inline constexpr const char *unfinished_refusal =
    "Error: misc_backup holds a device whose stamping did not finish. Put it back onto that "
    "device first, or move misc_backup and .misc_backup.pending away.\n"
    "Error opening backup file.\n";

// The last lines of a run refused by the record of an unfinished write-back onto
// `device`.
std::string unfinished_refusal_naming(const std::string &device);

// The last lines of a run refused by the record of a cut restore onto `device`.
std::string unfinished_restore_naming(const std::string &device);

// The stderr of a run that gets past the command line.
std::string announced(const std::string &device, const std::string &version);

// `bytes` with the version field (offsets 160 to 174) set to `version` and NUL bytes.
std::string stamped(std::string bytes, const std::string &version);

// Bytes of every value, 0x00 and 0xFF included, ending in 0xFF.
std::string device_pattern(std::size_t size);

#endif
