// SPDX-License-Identifier: Apache-2.0
// A directory where the last write-back did not finish: ".misc_backup.pending" beside
// "misc_backup". The next run finishes the job from "misc_backup" where the device is
// still the recorded one, and touches nothing otherwise. Raw flash and UBI volumes make
// such records (tests/vm); here an image file plays the device, its record written as a
// cut run leaves it.
#include "tests/tool_runner.h"
#include "tool/files/content_digest.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string version = "2.0.0-rc1";
constexpr std::size_t device_size = 256 << 10;

std::string identity_of(const fs::path &path) {
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return std::to_string(major(status.st_dev)) + ":" + std::to_string(minor(status.st_dev)) +
         " inode " + std::to_string(status.st_ino);
}

std::string digest_of(const std::string &bytes) {
  content_digest digest;
  digest.add(bytes);
  return digest.text();
}

// What a run cut in its write-back leaves: bytes `first` to `last` may have changed.
std::string record_of(const fs::path &device, const fs::path &backup, std::uint64_t first,
                      std::uint64_t last, std::uint64_t length = device_size,
                      const std::string &device_line = "") {
  return "# verstamp: writing misc_backup back onto the device below did not finish.\n"
         "# misc_backup, beside this file, holds the device's former content. Run verstamp\n"
         "# here again with the same device to finish the job, or put misc_backup back onto\n"
         "# the device (see verstamp(1)) and then move misc_backup and this file away.\n"
         "device: " +
         (device_line.empty() ? device.string() : device_line) +
         "\nkind: image file\nidentity: file " + identity_of(device) +
         "\nlength: " + std::to_string(length) + "\nmay change: bytes " + std::to_string(first) +
         " to " + std::to_string(last) + "\nversion: 1.0.0-old\nbackup: misc_backup, file " +
         identity_of(backup) + ", " + std::to_string(length) +
         " bytes\nbackup digest: " + digest_of(read_bytes(backup)) + "\n";
}

std::string contents(const fs::path &path) {
  return fs::is_directory(path) ? "a directory" : read_bytes(path);
}

class UnfinishedWriteBackTest : public testing::Test {
protected:
  fs::path path(const char *name) const { return directory_.path() / name; }
  // The state a cut write-back leaves: the former content in misc_backup, the device's
  // field written in part, and the record.
  void leave_a_cut_write_back() const {
    write_bytes(path("misc_backup"), former_);
    std::string cut = former_;
    cut.replace(160, 4, "2.0.");
    write_bytes(path("device"), cut);
    write_bytes(path(".misc_backup.pending"),
                record_of(path("device"), path("misc_backup"), 0, 4095));
  }
  run_result stamp() const { return run_tool(directory_.path(), {"-d", "device", "-s", version}); }

  scratch_directory directory_;
  const std::string former_ = device_pattern(device_size);
};

TEST_F(UnfinishedWriteBackTest, NextRunFinishesTheJobFromTheBackup) {
  leave_a_cut_write_back();
  const std::string backup_identity = identity_of(path("misc_backup"));
  const run_result result = stamp();
  EXPECT_EQ(result.err, announced("device", version));
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(read_bytes(path("device")) == stamped(former_, version));
  EXPECT_TRUE(read_bytes(path("misc_backup")) == former_);
  EXPECT_EQ(identity_of(path("misc_backup")), backup_identity);
  EXPECT_EQ(entries(directory_.path()), (std::set<std::string>{"device", "misc_backup"}));
}

// verstamp-restore finishes the cut stamp the other way: the device gets its former
// content back.
TEST_F(UnfinishedWriteBackTest, RestoreFinishesItWithTheFormerContent) {
  leave_a_cut_write_back();
  const run_result result = run_restore(directory_.path(), {"-d", "device"});
  EXPECT_EQ(result.out, "misc_backup is back on device.\n");
  EXPECT_EQ(result.err, "Device specified is: device\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(read_bytes(path("device")) == former_);
  EXPECT_TRUE(read_bytes(path("misc_backup")) == former_);
  EXPECT_EQ(entries(directory_.path()), (std::set<std::string>{"device", "misc_backup"}));
}

// A record left by a run that ended before its first write: the device is whole, and the
// job is simply done.
TEST_F(UnfinishedWriteBackTest, RecordOfARunThatWroteNothingEndsInAnOrdinaryRun) {
  write_bytes(path("misc_backup"), former_);
  write_bytes(path("device"), former_);
  write_bytes(path(".misc_backup.pending"),
              record_of(path("device"), path("misc_backup"), 0, 4095));
  const run_result result = stamp();
  EXPECT_EQ(result.err, announced("device", version));
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(read_bytes(path("device")) == stamped(former_, version));
  EXPECT_TRUE(read_bytes(path("misc_backup")) == former_);
  EXPECT_EQ(entries(directory_.path()), (std::set<std::string>{"device", "misc_backup"}));
}

// Whether a record is there cannot be found out (the look-up fails with EIO, as on a
// failing disk or share): nothing is changed, and the run does not speak of a cut
// stamping where there may be none; with a record there, it does not ignore it either.
TEST_F(UnfinishedWriteBackTest, RecordThatCannotBeLookedForChangesNothing) {
  if (system("command -v strace >/dev/null") != 0) {
    GTEST_SKIP() << "no strace on this machine to fail the look-up";
  }
  const std::vector<std::string> failing_look_up =
      under_strace({"-f", "-o", "/dev/null", "-P", ".misc_backup.pending", "-e",
                    "trace=newfstatat,statx", "-e", "inject=newfstatat,statx:error=EIO"});
  const std::string refusal =
      "Error: could not look for .misc_backup.pending in this directory, so it is not known "
      "whether the last write-back from here finished. Nothing was changed; run verstamp "
      "again.\nError opening backup file.\n";
  for (const bool recorded : {false, true}) {
    if (recorded) {
      leave_a_cut_write_back();
    } else {
      write_bytes(path("misc_backup"), "an earlier backup");
      write_bytes(path("device"), former_);
    }
    const std::string device_before = read_bytes(path("device"));
    const std::string backup_before = read_bytes(path("misc_backup"));
    const std::set<std::string> names_before = entries(directory_.path());
    run_result result =
        run_tool(directory_.path(), {"-d", "device", "-s", version}, failing_look_up);
    // strace says which file it watches where the file is there; that line is not the
    // tool's.
    if (result.err.starts_with("strace: Requested path")) {
      result.err.erase(0, result.err.find('\n') + 1);
    }
    EXPECT_EQ(result.err, announced("device", version) + refusal) << recorded;
    EXPECT_EQ(result.status, 255);
    EXPECT_TRUE(read_bytes(path("device")) == device_before);
    EXPECT_TRUE(read_bytes(path("misc_backup")) == backup_before);
    EXPECT_EQ(entries(directory_.path()), names_before);
  }
}

// Each way the directory's record may not fit the device or the backup: the run changes,
// creates and removes nothing.
struct mismatch_case {
  const char *name;
  std::function<void(const fs::path &)> change;
  // The device the refusal names: by default the recorded device; a name without "/" in
  // the test's directory; "" where the record cannot be read.
  const char *shown_device = nullptr;
};

void PrintTo(const mismatch_case &row, std::ostream *out) {
  *out << row.name;
}

class RecordThatDoesNotFitTest : public UnfinishedWriteBackTest,
                                 public testing::WithParamInterface<mismatch_case> {
protected:
  std::string shown_device() const {
    const char *shown = GetParam().shown_device;
    if (shown == nullptr) {
      return path("device").string();
    }
    return *shown == '\0' || *shown == '/' ? shown : path(shown).string();
  }
};

TEST_P(RecordThatDoesNotFitTest, IsRefusedWithNothingChanged) {
  leave_a_cut_write_back();
  GetParam().change(directory_.path());
  const std::string device_before = read_bytes(path("device"));
  const std::string backup_before = read_bytes(path("misc_backup"));
  const std::string record_before = contents(path(".misc_backup.pending"));
  const std::set<std::string> names_before = entries(directory_.path());
  const run_result result = stamp();
  EXPECT_EQ(result.err, announced("device", version) +
                            (shown_device().empty() ? std::string(unfinished_refusal)
                                                    : unfinished_refusal_naming(shown_device())));
  EXPECT_EQ(result.status, 255);
  EXPECT_TRUE(read_bytes(path("device")) == device_before);
  EXPECT_TRUE(read_bytes(path("misc_backup")) == backup_before);
  EXPECT_EQ(contents(path(".misc_backup.pending")), record_before);
  EXPECT_EQ(entries(directory_.path()), names_before);
}

TEST_P(RecordThatDoesNotFitTest, IsRefusedByARestoreToo) {
  leave_a_cut_write_back();
  GetParam().change(directory_.path());
  const std::string device_before = read_bytes(path("device"));
  const std::string backup_before = read_bytes(path("misc_backup"));
  const std::set<std::string> names_before = entries(directory_.path());
  const run_result result = run_restore(directory_.path(), {"-d", "device"});
  EXPECT_EQ(result.err,
            "Device specified is: device\nError: misc_backup was not put back onto device: the "
            "unfinished write-back recorded in this directory was not onto this device, or the "
            "device or misc_backup changed since.\n" +
                (shown_device().empty() ? std::string(unfinished_refusal)
                                        : unfinished_refusal_naming(shown_device())));
  EXPECT_EQ(result.status, 255);
  EXPECT_TRUE(read_bytes(path("device")) == device_before);
  EXPECT_TRUE(read_bytes(path("misc_backup")) == backup_before);
  EXPECT_EQ(entries(directory_.path()), names_before);
}

void rewrite_record(const fs::path &dir, std::uint64_t first, std::uint64_t last,
                    std::uint64_t length = device_size) {
  write_bytes(dir / ".misc_backup.pending",
              record_of(dir / "device", dir / "misc_backup", first, last, length));
}

const mismatch_case mismatch_cases[] = {
    {"device_changed_outside_the_range",
     [](const fs::path &dir) {
       std::string device = read_bytes(dir / "device");
       device[100000] = static_cast<char>(device[100000] ^ 1);
       write_bytes(dir / "device", device);
     }},
    // Another board of the same model at the same node: the same bytes but one inside the
    // block that the write-back would have rewritten.
    {"another_board_at_the_same_node",
     [](const fs::path &dir) {
       std::string device = read_bytes(dir / "device");
       device[1000] = static_cast<char>(device[1000] ^ 0x10);
       write_bytes(dir / "device", device);
     }},
    {"device_longer",
     [](const fs::path &dir) { write_bytes(dir / "device", read_bytes(dir / "device") + "more"); }},
    {"another_device",
     [](const fs::path &dir) {
       write_bytes(dir / "other", read_bytes(dir / "device"));
       write_bytes(dir / ".misc_backup.pending",
                   record_of(dir / "other", dir / "misc_backup", 0, 4095));
     },
     "other"},
    {"another_backup",
     [](const fs::path &dir) {
       write_bytes(dir / "copy", read_bytes(dir / "misc_backup"));
       fs::rename(dir / "copy", dir / "misc_backup");
     }},
    {"no_backup", [](const fs::path &dir) { fs::remove(dir / "misc_backup"); }},
    // An older copy, or the damaged device, written over misc_backup: the same file, as
    // long, with other bytes.
    {"backup_written_over_in_place",
     [](const fs::path &dir) {
       std::string older = read_bytes(dir / "misc_backup");
       older[200000] = static_cast<char>(older[200000] ^ 1);
       write_bytes(dir / "misc_backup", older);
     }},
    {"backup_written_over_with_the_device",
     [](const fs::path &dir) { write_bytes(dir / "misc_backup", read_bytes(dir / "device")); }},
    {"record_without_a_digest",
     [](const fs::path &dir) {
       std::string record = read_bytes(dir / ".misc_backup.pending");
       write_bytes(dir / ".misc_backup.pending", record.substr(0, record.find("backup digest")));
     },
     ""},
    {"device_path_with_control_bytes",
     [](const fs::path &dir) {
       write_bytes(dir / "device", read_bytes(dir / "device") + "more");
       write_bytes(dir / ".misc_backup.pending",
                   record_of(dir / "device", dir / "misc_backup", 0, 4095, device_size,
                             "/dev/\x1b[2Jmtd0\x7f"));
     },
     "/dev/?[2Jmtd0?"},
    {"range_past_the_end", [](const fs::path &dir) { rewrite_record(dir, 0, device_size); }, ""},
    {"malformed",
     [](const fs::path &dir) {
       write_bytes(dir / ".misc_backup.pending", "device: device\nkind: image file\n");
     },
     ""},
    {"directory_at_the_name",
     [](const fs::path &dir) {
       fs::remove(dir / ".misc_backup.pending");
       fs::create_directory(dir / ".misc_backup.pending");
     },
     ""},
};
INSTANTIATE_TEST_SUITE_P(Records, RecordThatDoesNotFitTest, testing::ValuesIn(mismatch_cases),
                         [](const auto &row) { return std::string(row.param.name); });

// A read that fails while a run checks the record (of the copy, for its digest, or of the
// device), or an open of the copy or the record that fails, tells nothing of whose they
// are: a read error, the record kept, nothing changed.
struct failed_read_case {
  const char *name;
  const char *file;    // the one whose first read, or first open, fails
  bool open;           // its open fails, else its read
  const char *message; // the run's last line
  bool restore;        // verstamp-restore, else a stamp
};

void PrintTo(const failed_read_case &row, std::ostream *out) {
  *out << row.name;
}

class FailedReadInTheCheckTest : public UnfinishedWriteBackTest,
                                 public testing::WithParamInterface<failed_read_case> {
protected:
  run_result run(const std::vector<std::string> &wrapper) const {
    return GetParam().restore
               ? run_restore(directory_.path(), {"-d", "device"}, wrapper)
               : run_tool(directory_.path(), {"-d", "device", "-s", version}, wrapper);
  }

  // Which of the run's opens in the directory opens `name`, counted from 1, as a run on
  // the same cut write-back shows; the cut, and no lock file, is left again afterwards. strace
  // matches an open by a name relative to the directory only through the directory's descriptor.
  int open_number_of(const std::string &name) const {
    const fs::path log =
        directory_.path().parent_path() / (directory_.path().filename().string() + ".opens");
    run(under_strace({"-o", log, "-P", directory_.path(), "-e", "trace=openat"}));
    const std::string opens = read_bytes(log);
    fs::remove(log);
    fs::remove(path(".misc_backup.lock")); // as before: the next run makes it again
    leave_a_cut_write_back();
    int number = 0;
    for (std::size_t at = 0; at < opens.size(); at = opens.find('\n', at) + 1) {
      const std::string line = opens.substr(at, opens.find('\n', at) - at);
      if (line.find("openat(") == std::string::npos) {
        continue;
      }
      ++number;
      if (line.find(", \"" + name + "\",") != std::string::npos) {
        return number;
      }
      if (opens.find('\n', at) == std::string::npos) {
        break;
      }
    }
    return 0;
  }
};

TEST_P(FailedReadInTheCheckTest, IsAReadErrorAndKeepsTheRecord) {
  if (std::system("command -v strace >/dev/null") != 0) {
    GTEST_SKIP() << "no strace on this machine to fail a read";
  }
  const failed_read_case &row = GetParam();
  leave_a_cut_write_back();
  std::vector<std::string> failing;
  if (row.open) {
    const int number = open_number_of(row.file);
    ASSERT_GT(number, 0) << "no open of " << row.file;
    failing = under_strace({"-o", "/dev/null", "-P", directory_.path(), "-e", "trace=openat", "-e",
                            "inject=openat:error=EIO:when=" + std::to_string(number)});
  } else {
    failing = under_strace({"-o", "/dev/null", "-P", path(row.file), "-e", "trace=pread64,read",
                            "-e", "inject=pread64,read:error=EIO:when=1"});
  }
  const std::string record = read_bytes(path(".misc_backup.pending"));
  const std::string device = read_bytes(path("device"));
  const run_result result = run(failing);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, (row.restore ? std::string("Device specified is: device\n")
                                     : announced("device", version)) +
                            row.message);
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(read_bytes(path("device")) == device);
  EXPECT_TRUE(read_bytes(path("misc_backup")) == former_);
  EXPECT_EQ(read_bytes(path(".misc_backup.pending")), record);
}

const failed_read_case failed_read_cases[] = {
    {"copy_by_the_stamp", "misc_backup", false, "Error reading backup file.\n", false},
    {"copy_by_the_restore", "misc_backup", false, "Error reading backup file.\n", true},
    {"device_by_the_stamp", "device", false, "Error reading input file.\n", false},
    {"device_by_the_restore", "device", false, "Error reading input file.\n", true},
    {"record_by_the_stamp", ".misc_backup.pending", false, "Error reading backup file.\n", false},
    {"record_by_the_restore", ".misc_backup.pending", false, "Error reading backup file.\n", true},
    {"open_of_the_copy_by_the_stamp", "misc_backup", true, "Error reading backup file.\n", false},
    {"open_of_the_copy_by_the_restore", "misc_backup", true, "Error reading backup file.\n", true},
    {"open_of_the_record_by_the_stamp", ".misc_backup.pending", true,
     "Error reading backup file.\n", false},
    {"open_of_the_record_by_the_restore", ".misc_backup.pending", true,
     "Error reading backup file.\n", true},
};
INSTANTIATE_TEST_SUITE_P(Reads, FailedReadInTheCheckTest, testing::ValuesIn(failed_read_cases),
                         [](const auto &row) { return std::string(row.param.name); });

} // namespace
