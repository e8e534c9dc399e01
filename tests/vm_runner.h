// SPDX-License-Identifier: Apache-2.0
// The test VM: Debian's own kernel under qemu, booted on a busybox initramfs that holds
// the built tool, for what this machine's kernel lacks (raw flash, UBI, NFS).
#ifndef TESTS_VM_RUNNER_H
#define TESTS_VM_RUNNER_H

#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

// What the VM, with `programs` of this machine copied into it, needs and this machine may
// lack; empty when it has it all.
std::string missing_test_vm(const std::vector<std::string> &programs = {});

// Boots the VM once: `guest_script` runs in busybox sh, with the tool and `programs` on
// its PATH, `modules` (comma-separated) loadable with "load NAME [PARAMETER...]", and the
// files of `files` in /files; `machine` adds options to qemu's command line (a disk).
// Returns what the script printed, lines ending in "\n".
std::string run_in_test_vm(const std::filesystem::path &guest_script, const std::string &modules,
                           const std::vector<std::string> &programs = {},
                           const std::filesystem::path &files = {},
                           const std::vector<std::string> &machine = {});

// The guest's output cut at its "@@case NAME" lines: each case's lines by its name.
std::map<std::string, std::string> guest_cases(const std::string &output);

// A run of the tool by the guest's "stamp" function, and what it must have done.
struct guest_run {
  const char *name;
  const char *device; // as given to the tool
  const char *version;
  int status;
  const char *message;      // after the two usual lines
  const char *device_after; // "stamped", "unchanged", or "" where a failure leaves it open
  const char *record;       // "kept" or "gone": the record of an unfinished write-back
  const char *backup;       // "exact": misc_backup holds the former content; "none": absent
};

void PrintTo(const guest_run &row, std::ostream *out);

// Checks the report of `row` among `reports`: status, messages, the device, a
// misc_backup that holds exactly the device's former content, and the record.
void expect_guest_run(const std::map<std::string, std::string> &reports, const guest_run &row);

// Checks the reports of the guest's sealed_share_cases PREFIX: the runner's own stamp,
// restore and cut restore end as anywhere; another board's copy, a planted copy without a
// seal and a record that the tool did not seal are refused with nothing changed; a copy
// made elsewhere is put back with --trust-backup.
void expect_sealed_share(const std::map<std::string, std::string> &reports,
                         const std::string &prefix);

#endif
