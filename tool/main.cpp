// SPDX-License-Identifier: Apache-2.0
// verstamp -- writes a version into bytes 160 to 174 of a device, after backing the
// whole device up into "misc_backup" in the current directory. Started as
// verstamp-restore, it puts "misc_backup" back onto the device.
#include "tool/programs/command_line.h"
#include "tool/programs/restoring.h"
#include "tool/programs/stamping.h"

#include <fcntl.h>

#include <csignal>
#include <cstdio>
#include <string_view>

namespace {

constexpr std::string_view restore_program = "verstamp-restore";

// Started with a standard descriptor closed, the tool would open its files there, and a
// message meant for stderr would land in the backup or on the device.
void open_missing_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) < 0) {
      return;
    }
  }
}

// One program answers to both names, so that a static build for a board carries the
// C library once: the name it was started by decides what it does.
bool started_as_restore(int argc, char **argv) {
  if (argc < 1 || argv[0] == nullptr) {
    return false;
  }
  const std::string_view name = argv[0];
  const std::size_t slash = name.rfind('/');
  return name.substr(slash == std::string_view::npos ? 0 : slash + 1) == restore_program;
}

int ended(step_result failed) {
  if (failed) {
    std::fputs(failed->message, stderr);
    return failed->status;
  }
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  open_missing_standard_descriptors();
  // A file size limit (ulimit -f) makes a write fail with EFBIG, an ordinary write fault
  // that the run reports and cleans up after, rather than a signal that kills it.
  std::signal(SIGXFSZ, SIG_IGN);
  if (started_as_restore(argc, argv)) {
    const restore_request request = settle_restore_command_line(argc, argv);
    return ended(put_backup_back(request.device, request.whole, request.trust_backup));
  }
  const stamp_request request = settle_command_line(argc, argv);
  return ended(back_up_and_stamp(request.device, make_version_field(request.version)));
}
