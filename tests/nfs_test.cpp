// SPDX-License-Identifier: Apache-2.0
// Backups on a network share, in the test VM: the kernel's NFS server and client over the
// loopback, the export mounted with separate client state, as two stations that share
// one board's directory. One run per directory holds across the mounts, and the live
// copy of one run is never swept by another.
#include "tests/tool_runner.h"
#include "tests/vm_runner.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> nfs_programs = {
    "/usr/sbin/rpcbind",  "/usr/sbin/rpc.statd", "/usr/sbin/exportfs", "/usr/sbin/rpc.mountd",
    "/usr/sbin/rpc.nfsd", "/sbin/mount.nfs",     "/usr/bin/strace"};
const std::string busy = "Error: another run is using misc_backup in this directory.\n";

// One boot runs every case; each test then reads its own report.
const std::map<std::string, std::string> &nfs_reports() {
  static const std::map<std::string, std::string> reports = [] {
    scratch_directory files;
    write_bytes(files.path() / "pattern", device_pattern(256 << 10));
    std::filesystem::create_directory(files.path() / "etc");
    for (const char *name : {"netconfig", "services", "protocols"}) {
      std::filesystem::copy_file(std::filesystem::path("/etc") / name, files.path() / "etc" / name);
    }
    return guest_cases(run_in_test_vm(VM_SCRIPTS "/nfs_guest.sh", "lockd,nfsd,nfsv3,nfsv4",
                                      nfs_programs, files.path()));
  }();
  return reports;
}

std::string report(const std::string &name) {
  const auto found = nfs_reports().find(name);
  return found != nfs_reports().end() ? found->second : "";
}

class NfsShareTest : public testing::Test {
protected:
  void SetUp() override {
    if (const std::string missing = missing_test_vm(nfs_programs); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
  }
};

// O_TMPFILE is refused on NFS, so the copy takes a hidden name; a run works on v4.2 and v3.
TEST_F(NfsShareTest, SingleRunStampsOnEachVersion) {
  for (const std::string name : {"single_run_v4", "single_run_v3"}) {
    EXPECT_EQ(report(name), "status 0\n@@stderr\n" + announced("/tmp/" + name, "2.0.0-rc1") +
                                "@@end\nbackup exact\n");
  }
}

// The second run is refused, through a v4.2 mount of its own while a run through another
// v4.2 or a v3 mount holds the directory; the first completes, and the previous backup is
// there, whole, until the new one replaces it.
TEST_F(NfsShareTest, SecondRunThroughAnotherMountIsRefused) {
  for (const std::string name : {"two_v4_mounts", "v3_and_v4_mounts"}) {
    EXPECT_EQ(report(name), "second status 1\nfirst status 0\n@@first stderr\n" +
                                announced("/tmp/" + name + "_first", "2.0.0-rc1") +
                                "@@second stderr\n" +
                                announced("/tmp/" + name + "_second", "3.0.0-rc1") + busy +
                                "@@end\nmisc_backup whole\nbackup of the first device\n"
                                "second device unchanged\n")
        << name;
  }
}

// The server drops a killed run's lock: a clean run through the other mount goes ahead,
// and sweeps what the killed run left.
TEST_F(NfsShareTest, KilledRunLeavesNoLockBehind) {
  EXPECT_EQ(report("killed_then_clean"),
            "clean status 0\n@@stderr\n" + announced("/tmp/killed_then_clean", "2.0.0-rc1") +
                "@@end\nleft: .misc_backup.lock misc_backup \nbackup exact\n");
}

} // namespace
