// verstamp -- writes a version into bytes 160 to 174 of a device, after backing the
// whole device up into "misc_backup" in the current directory.
#include "tool/command_line.h"
#include "tool/stamping.h"

int main(int argc, char **argv) {
  const stamp_request request = settle_command_line(argc, argv);
  return back_up_and_stamp(request.device, make_version_field(request.version));
}
