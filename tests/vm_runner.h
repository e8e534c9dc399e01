// The test VM: Debian's own kernel under qemu, booted on a busybox initramfs that holds
// the built tool, for what this machine's kernel lacks (raw flash, UBI, NFS).
#ifndef TESTS_VM_RUNNER_H
#define TESTS_VM_RUNNER_H

#include <filesystem>
#include <map>
#include <string>
#include <vector>

// What the VM needs and this machine may lack; empty when it has it all.
std::string missing_test_vm();

// Boots the VM once: `guest_script` runs in busybox sh, with the tool and `programs` on
// its PATH, `modules` (comma-separated) loadable with "load NAME [PARAMETER...]", and the
// files of `files` in /files. Returns what the script printed, lines ending in "\n".
std::string run_in_test_vm(const std::filesystem::path &guest_script, const std::string &modules,
                           const std::vector<std::string> &programs = {},
                           const std::filesystem::path &files = {});

// The guest's output cut at its "@@case NAME" lines: each case's lines by its name.
std::map<std::string, std::string> guest_cases(const std::string &output);

#endif
