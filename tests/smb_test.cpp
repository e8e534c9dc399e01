// SPDX-License-Identifier: Apache-2.0
// Backups on an SMB share, in the test VM: Samba's smbd and the kernel's client over the
// loopback, each mount with a connection of its own, as stations that share one board's
// directory. A refused rename never leaves the directory without a backup, runs that no
// lock keeps apart never leave a device's former content in no file, and a killed run's
// leftover is swept where the mount shows one owner for every file.
#include "tests/tool_runner.h"
#include "tests/vm_runner.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// smbd comes from Debian's samba package, unpacked by tests/vm/fetch_samba.sh; its
// libraries and smbpasswd from samba-common-bin.
const std::vector<std::string> smb_programs = {"/var/cache/verstamp-tests/samba/usr/sbin/smbd",
                                               "/usr/bin/smbpasswd", "/usr/bin/strace"};
// The client and the ciphers and hashes that it asks for by name.
const std::string smb_modules = "ecb,ctr,cmac,ccm,gf128mul,ghash_generic,gcm,sha512_generic,"
                                "nls_utf8,cifs";
const std::string busy = "Error: another run is using misc_backup in this directory.\n";
const std::string close_backup = "Error closing backup file.\n";

// One boot runs every case; each test then reads its own report.
const std::map<std::string, std::string> &smb_reports() {
  static const std::map<std::string, std::string> reports = [] {
    scratch_directory files;
    write_bytes(files.path() / "pattern", device_pattern(256 << 10));
    return guest_cases(
        run_in_test_vm(VM_SCRIPTS "/smb_guest.sh", smb_modules, smb_programs, files.path()));
  }();
  return reports;
}

std::string report(const std::string &name) {
  const auto found = smb_reports().find(name);
  return found != smb_reports().end() ? found->second : "";
}

class SmbShareTest : public testing::Test {
protected:
  void SetUp() override {
    if (const std::string missing = missing_test_vm(smb_programs); !missing.empty()) {
      GTEST_SKIP() << missing << " (tests/vm/fetch_samba.sh fetches smbd)";
    }
  }
};

// O_TMPFILE is refused on SMB, so the copy takes a hidden name.
TEST_F(SmbShareTest, SingleRunStampsOnSmb311) {
  EXPECT_EQ(report("single_run"), "status 0\n@@stderr\n" +
                                      announced("/tmp/single_run", "2.0.0-rc1") +
                                      "@@end\nbackup exact\n");
}

// Board after board in one directory: the client's own handles on the first run's files,
// which it may keep a moment after they are closed, do not stand in the second's way.
TEST_F(SmbShareTest, RunsOneAfterAnotherInOneDirectory) {
  EXPECT_EQ(report("one_after_another"),
            "status 0\n@@stderr\n" + announced("/tmp/one_after_another_first", "2.0.0-rc1") +
                announced("/tmp/one_after_another_second", "3.0.0-rc1") +
                "@@end\nbackup of the second device\n");
}

// The lock file's lock goes to the server: a run through another connection is refused,
// and the previous backup is there, whole, until the first run's replaces it.
TEST_F(SmbShareTest, SecondRunThroughAnotherMountIsRefused) {
  EXPECT_EQ(report("two_mounts"), "second status 1\nfirst status 0\n@@first stderr\n" +
                                      announced("/tmp/two_mounts_first", "2.0.0-rc1") +
                                      "@@second stderr\n" +
                                      announced("/tmp/two_mounts_second", "3.0.0-rc1") + busy +
                                      "@@end\nmisc_backup whole\nbackup of the first device\n"
                                      "second device unchanged\n");
}

// The server refuses a rename over a file open on the same mount, after the client has
// deleted that file, whose name goes when the reader closes it: the new copy stays, under
// the name that the message gives, and the device is not written.
TEST_F(SmbShareTest, RenameRefusedWhileTheBackupIsReadKeepsTheNewCopy) {
  EXPECT_EQ(report("reader_during_rename"),
            "status 1\n@@stderr\n" + announced("/tmp/reader_during_rename", "2.0.0-rc1") +
                "Error: misc_backup could not be replaced, and the backup it held is gone or "
                "going. This device's backup is kept as misc_backup.HEX.\n" +
                close_backup +
                "@@end\nleft: .misc_backup.lock misc_backup.HEX \n"
                "misc_backup.HEX holds the device\ndevice unchanged\n");
}

// With nobrl both runs take their locks: the second puts its copy over the first's while
// the first opens its device, so the first writes nothing and says so, and the second
// completes.
TEST_F(SmbShareTest, RunWhoseBackupWasReplacedLeavesItsDeviceAlone) {
  EXPECT_EQ(report("nobrl_mounts"),
            "second status 0\nfirst status 1\n@@first stderr\n" +
                announced("/tmp/nobrl_mounts_first", "2.0.0-rc1") + close_backup +
                "@@second stderr\n" + announced("/tmp/nobrl_mounts_second", "3.0.0-rc1") +
                "@@end\nfirst device unchanged\nbackup of the second device\n"
                "left: .misc_backup.lock misc_backup \n");
}

// Through a uid= mount every file shows that owner, the copy root's run makes too: the
// killed run's leftover is swept all the same.
TEST_F(SmbShareTest, LeftoverIsSweptThroughAMountThatMapsOwners) {
  EXPECT_EQ(report("swept_through_uid_mount"),
            "clean status 0\n@@stderr\n" + announced("/tmp/swept_through_uid_mount", "2.0.0-rc1") +
                "@@end\nleft: .misc_backup.lock misc_backup \nbackup exact\n");
}

// Through SMB 3.1.1, a mount that shows every file as uid 1000's, one with noperm and one
// with forceuid, forcegid and one file mode, root's own work ends as anywhere, and only a
// seal of its own is believed.
class SealedSmbShareTest : public SmbShareTest, public testing::WithParamInterface<const char *> {};

TEST_P(SealedSmbShareTest, TrustRestsOnTheSeal) {
  expect_sealed_share(smb_reports(), std::string("smb_") + GetParam());
}

INSTANTIATE_TEST_SUITE_P(Mounts, SealedSmbShareTest, testing::Values("a", "e", "f", "g"),
                         [](const testing::TestParamInfo<const char *> &row) {
                           return std::string(row.param);
                         });

} // namespace
