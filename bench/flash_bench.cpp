// SPDX-License-Identifier: Apache-2.0
// The flash benchmark, in the test VM: for NAND, the RAM MTD and block2mtd, the device's
// write calls per stamp, the time from the erase to the end of the read-back, the whole
// run, and the careful way by hand beside the tool on 1 MiB and 64 MiB partitions; on
// the 64 MiB NAND, putting the backup back by hand beside verstamp-restore, and a whole
// restore beside exactly the blocks that differ erased and written by hand.
//   flash_bench [TOOL [ROUNDS]]   (TOOL: the verstamp binary to measure; the built one)
#include "tests/tool_runner.h"
#include "tests/vm_runner.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

int main(int argc, char **argv) {
  const std::vector<std::string> programs = {TIMED_BINARY, "/usr/bin/strace",
                                             "/usr/sbin/flash_erase", "/usr/sbin/nandwrite",
                                             "/usr/sbin/flashcp"};
  if (const std::string missing = missing_test_vm(programs); !missing.empty()) {
    std::printf("flash benchmark skipped: %s\n", missing.c_str());
    return 0;
  }
  const std::string tool = argc > 1 ? argv[1] : VERSTAMP_TOOL;
  const std::string rounds = argc > 2 ? argv[2] : "5";
  scratch_directory files;
  write_bytes(files.path() / "pattern", device_pattern(256 << 10));
  std::filesystem::copy_file(tool, files.path() / "tool");
  write_bytes(files.path() / "rounds", rounds);
  scratch_directory machine;
  std::vector<std::string> disks;
  for (const auto &[name, size] : {std::pair{"small", 1 << 20}, std::pair{"large", 64 << 20}}) {
    const std::filesystem::path disk = machine.path() / name;
    write_bytes(disk, std::string(static_cast<std::size_t>(size), '\xff'));
    disks.insert(disks.end(), {"-drive", "file=" + disk.string() + ",format=raw,if=virtio"});
  }
  std::fputs(run_in_test_vm(VM_SCRIPTS "/flash_bench_guest.sh",
                            "nandsim,mtdram,virtio_pci,virtio_blk,block2mtd", programs,
                            files.path(), disks)
                 .c_str(),
             stdout);
  return 0;
}
