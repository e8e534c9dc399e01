// SPDX-License-Identifier: Apache-2.0
#include "tests/vm_runner.h"

#include "tests/tool_runner.h"

#include <gtest/gtest.h>

#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Where .ci/run puts the kernel (tests/vm/fetch_kernel.sh); VERSTAMP_TEST_KERNEL moves it.
fs::path kernel_directory() {
  // A variable set to the empty string still counts as chosen: "version" and "boot" are then
  // looked for relative to the current directory.
  const char *chosen = std::getenv("VERSTAMP_TEST_KERNEL");
  return chosen != nullptr ? fs::path(chosen) : fs::path("/var/cache/verstamp-tests/kernel");
}

// The sbin directories are added because an ordinary user's PATH may lack them, and modprobe is
// often there. `name` goes into the shell line unquoted, so it must be a plain command name.
bool has_command(const std::string &name) {
  return std::system(("PATH=$PATH:/usr/sbin:/sbin command -v " + name + " >/dev/null").c_str()) ==
         0;
}

std::string kernel_version() {
  std::string version = read_bytes(kernel_directory() / "version");
  // The version becomes part of a file name, "vmlinuz-" plus this text, where a trailing newline
  // would name another file.
  while (!version.empty() && version.back() == '\n') {
    version.pop_back();
  }
  return version;
}

// `words` as one shell command line, each word quoted.
std::string command_line(const std::vector<std::string> &words) {
  std::string line;
  for (const std::string &word : words) {
    // An empty word still yields '', so an empty `modules` keeps its place among the script's
    // arguments.
    line.append(line.empty() ? "'" : " '");
    for (const char c : word) {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and the quoting reopened: it's becomes 'it'\''s'.
      line.append(c == '\'' ? "'\\''" : std::string(1, c));
    }
    line.append("'");
  }
  return line;
}

} // namespace

// Returns the first lack found. run_in_test_vm does not repeat these checks, so a test asks here
// first.
std::string missing_test_vm(const std::vector<std::string> &programs) {
  utsname machine{};
  if (uname(&machine) != 0 || std::string(machine.machine) != "x86_64" ||
      !std::string(VERSTAMP_EMULATOR).empty()) {
    return "the test VM runs an x86-64 tool built for this machine";
  }
  for (const char *command : {"qemu-system-x86_64", "cpio", "modprobe", "gzip"}) {
    if (!has_command(command)) {
      return std::string("no ") + command + " on this machine for the test VM";
    }
  }
  if (access("/bin/busybox", X_OK) != 0) {
    return "no /bin/busybox (busybox-static) on this machine for the test VM";
  }
  for (const std::string &program : programs) {
    // Unlike the commands above, a program is not searched for on PATH: a name without "/" means a
    // file in the current directory.
    if (access(program.c_str(), X_OK) != 0) {
      return "no " + program + " on this machine to copy into the test VM";
    }
  }
  if (kernel_version().empty()) {
    return "no test kernel in " + kernel_directory().string() +
           " (tests/vm/fetch_kernel.sh fetches it)";
  }
  return "";
}

std::string run_in_test_vm(const fs::path &guest_script, const std::string &modules,
                           const std::vector<std::string> &programs, const fs::path &files,
                           const std::vector<std::string> &machine) {
  scratch_directory work;
  // Without `files` an empty directory takes the argument's place, as the build script gets its
  // arguments by position.
  const fs::path files_dir = files.empty() ? work.path() / "files" : files;
  fs::create_directories(files_dir);
  std::vector<std::string> build = {"sh",
                                    VM_SCRIPTS "/make_initramfs.sh",
                                    work.path() / "initramfs.gz",
                                    kernel_directory(),
                                    guest_script,
                                    files_dir,
                                    modules,
                                    built_tool()};
  // The programs vary in number, so they come last, after the fixed arguments.
  build.insert(build.end(), programs.begin(), programs.end());
  shell(command_line(build));
  const auto started = std::chrono::steady_clock::now();
  // A hung guest is ended after 900 seconds. With panic=-1 a kernel panic reboots at once, and
  // -no-reboot makes that reboot end qemu, so a panic does not use up the time limit. The serial
  // console carries the script's output, which the low log level keeps mostly free of kernel
  // messages.
  std::vector<std::string> qemu = {"timeout",
                                   "900",
                                   "qemu-system-x86_64",
                                   "-nographic",
                                   "-no-reboot",
                                   "-smp",
                                   "1",
                                   "-m",
                                   "1024",
                                   "-kernel",
                                   kernel_directory() / "boot" / ("vmlinuz-" + kernel_version()),
                                   "-initrd",
                                   work.path() / "initramfs.gz",
                                   "-append",
                                   "console=ttyS0 panic=-1 quiet loglevel=1"};
  qemu.insert(qemu.end(), machine.begin(), machine.end());
  std::string boot = command_line(qemu);
  // The redirections are added after the quoting, which would have made them plain arguments.
  // Standard error is joined in so that qemu's own complaints appear in the failure below.
  const std::string console = shell(boot.append(" </dev/null 2>&1"));
  std::printf("test VM: booted and ran %s in %.1f s\n", guest_script.filename().c_str(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  std::string output;
  std::istringstream lines(console);
  bool inside = false;
  for (std::string line; std::getline(lines, line);) {
    // A serial terminal ends lines in "\r\n"; the "\r" would spoil the comparisons with the
    // markers and the expected text.
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    // Console text without a newline may precede the first marker on its line, so only the line's
    // end is compared. The end marker must be the whole line.
    if (line.ends_with("@@guest-begin")) {
      inside = true;
    } else if (line == "@@guest-end") {
      return output;
    } else if (inside) {
      output += line + "\n";
    }
  }
  // Reached only when the end marker never came, as after a timeout or a panic. The failure does
  // not stop the test, and the caller still gets the lines collected so far.
  ADD_FAILURE() << "the test VM did not finish its script:\n" << console;
  return output;
}

std::map<std::string, std::string> guest_cases(const std::string &output) {
  std::map<std::string, std::string> cases;
  std::string *current = nullptr;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("@@case ")) {
      // The name is what follows the seven characters of "@@case ". The entry exists even if no
      // lines follow, and a repeated name adds to its earlier lines. The pointer stays good
      // because a std::map does not move its elements on insertion.
      current = &cases[line.substr(7)];
    } else if (current != nullptr) {
      *current += line + "\n";
    }
  }
  return cases;
}

void PrintTo(const guest_run &row, std::ostream *out) {
  *out << row.name;
}

// Builds the whole report expected of the guest and compares it as one text, so a missing, extra
// or reordered line fails too. A missing report ends only this function, not the calling test.
void expect_guest_run(const std::map<std::string, std::string> &reports, const guest_run &row) {
  const auto found = reports.find(row.name);
  ASSERT_NE(found, reports.end()) << "no report of " << row.name;
  std::string expected = "status " + std::to_string(row.status) + "\n@@stderr\n" +
                         announced(row.device, row.version) + row.message + "@@end\n";
  std::string seen = found->second;
  if (*row.device_after != '\0') {
    expected += std::string("device ") + row.device_after + "\n";
  } else {
    // The device's state is left open here, so its line is taken out of the report instead of
    // being expected.
    seen = std::regex_replace(seen, std::regex("device [^\n]*\n"), "");
  }
  EXPECT_EQ(seen, expected + "backup " + row.backup + "\nrecord " + row.record + "\n");
}

namespace {

// A case's report: its status, what it wrote, what the device holds, and the record.
std::string ran(int status, const std::string &out, const std::string &err,
                const std::string &device, bool record_kept = false) {
  return "status " + std::to_string(status) + "\n@@stdout\n" + out + "@@stderr\n" + err +
         "@@end\ndevice " + device + "\n" + (record_kept ? "record kept\n" : "");
}

std::string put_back_line(const std::string &device) {
  return "misc_backup is back on " + device + ".\n";
}

// A restore's refusal, for `why`, with its advice.
std::string restore_refusal(const std::string &device, const std::string &why) {
  return "Device specified is: " + device + "\nError: misc_backup was not put back onto " + device +
         ": " + why + " Nothing was changed; if you know it to be this device's, " +
         "run verstamp-restore --trust-backup -d " + device + ".\nError opening backup file.\n";
}

// A stamp's refusal of a record, for `why`, with its advice.
std::string stamp_refusal(const std::string &device, const std::string &version,
                          const std::string &why) {
  return announced(device, version) + "Error: " + why +
         " Nothing was changed; if you know it to be this device's, finish it with "
         "verstamp-restore --trust-backup -d " +
         device + " in this directory, or move misc_backup and .misc_backup.pending away.\n" +
         "Error opening backup file.\n";
}

std::string no_seal(const std::string &name) {
  return name + " has no seal, and on this file system (a share, or one that keeps no owners) "
                "its owner and mode do not show who could have written it.";
}

} // namespace

void expect_sealed_share(const std::map<std::string, std::string> &reports,
                         const std::string &prefix) {
  const auto report = [&](const std::string &name) {
    const auto found = reports.find(prefix + "_" + name);
    return found != reports.end() ? found->second : "no report of " + prefix + "_" + name;
  };
  const std::string device = "/tmp/" + prefix + "_a";
  const std::string version = "2.0.0-rc1";
  const std::string announced_device = "Device specified is: " + device + "\n";
  EXPECT_EQ(report("own_stamp"), ran(0, "", announced(device, version), "board_a_stamped"));
  EXPECT_EQ(report("own_restore"), ran(0, put_back_line(device), announced_device, "board_a"));
  EXPECT_EQ(report("own_cut_finished"), ran(0, put_back_line(device), announced_device, "board_a"));
  EXPECT_EQ(report("other_board"),
            ran(255, "",
                restore_refusal(device, "misc_backup does not fit its seal: it was changed since "
                                        "it was sealed, or put here from another directory."),
                "board_a_stamped"));
  EXPECT_EQ(report("planted"),
            ran(255, "", restore_refusal(device, no_seal("misc_backup")), "board_a_stamped"));
  EXPECT_EQ(report("planted_taken"), ran(0, put_back_line(device), announced_device, "evil"));
  EXPECT_EQ(report("forged_record_restore"),
            ran(255, "", restore_refusal(device, no_seal(".misc_backup.pending")), "cut", true));
  EXPECT_EQ(
      report("forged_record_stamp"),
      ran(255, "", stamp_refusal(device, version, no_seal(".misc_backup.pending")), "cut", true));
}
