// SPDX-License-Identifier: Apache-2.0
// verstamp -- writes a version into bytes 160 to 174 of a device, after backing the
// whole device up into "misc_backup" in the current directory.
#include "tool/command_line.h"
#include "tool/stamping.h"

#include <fcntl.h>

#include <csignal>
#include <cstdio>

namespace {

// Started with a standard descriptor closed, the tool would open its files there, and a
// message meant for stderr would land in the backup or on the device.
void open_missing_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) < 0) {
      return;
    }
  }
}

} // namespace

int main(int argc, char **argv) {
  open_missing_standard_descriptors();
  // A file size limit (ulimit -f) makes a write fail with EFBIG, an ordinary write fault
  // that the run reports and cleans up after, rather than a signal that kills it.
  std::signal(SIGXFSZ, SIG_IGN);
  const stamp_request request = settle_command_line(argc, argv);
  if (const step_result failed =
          back_up_and_stamp(request.device, make_version_field(request.version))) {
    std::fputs(failed->message, stderr);
    return failed->status;
  }
  return 0;
}
