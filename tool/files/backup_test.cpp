// SPDX-License-Identifier: Apache-2.0
#include "tests/unit_fixture.h"
#include "tool/basics/file_io.h"
#include "tool/basics/messages.h"
#include "tool/files/backup.h"
#include "tool/files/directory_lock.h"
#include "tool/files/leftovers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace unit_fixture;

using BackupFileTest = FileTest;

TEST_F(BackupFileTest, AppearsAtTheNameOnlyWhenPutInPlace) {
  write("misc_backup", "previous");
  const unique_fd directory = open_file("", O_RDONLY | O_DIRECTORY);
  {
    std::optional<backup_file> backup = backup_file::create(directory.get());
    ASSERT_TRUE(backup);
    ASSERT_TRUE(write_at(backup->fd(), "new", 3, 0));
    EXPECT_EQ(read("misc_backup"), "previous");
    EXPECT_FALSE(backup->put_in_place());
    EXPECT_EQ(read("misc_backup"), "new");
    EXPECT_TRUE(backup->close());
  }
  EXPECT_EQ(fs::status(path("misc_backup")).permissions(), fs::perms(0600));
  EXPECT_EQ(std::distance(fs::directory_iterator(directory_), fs::directory_iterator()), 1);
}

TEST_F(BackupFileTest, AbandonedBackupLeavesNothingBehind) {
  write("misc_backup", "previous");
  const unique_fd directory = open_file("", O_RDONLY | O_DIRECTORY);
  {
    std::optional<backup_file> backup = backup_file::create(directory.get());
    ASSERT_TRUE(backup);
    ASSERT_TRUE(write_at(backup->fd(), "partial", 7, 0));
  }
  EXPECT_EQ(read("misc_backup"), "previous");
  EXPECT_EQ(std::distance(fs::directory_iterator(directory_), fs::directory_iterator()), 1);
}

// Only what a killed run can have left is removed: regular files of exactly that form.
TEST_F(BackupFileTest, RemovesOnlyTheLeftoversOfKilledRuns) {
  const std::vector<std::string> leftovers = {".misc_backup.0123456789ab",
                                              ".misc_backup.ffffffffffff"};
  for (const std::string &name : leftovers) {
    write(name.c_str(), "partial copy");
  }
  const std::vector<std::string> kept_files = {"misc_backup",
                                               ".misc_backup.0123456789AB",
                                               ".misc_backup.0123456789abc",
                                               ".misc_backup.0123456789a",
                                               ".misc_backup.0123456789ag",
                                               "misc_backup.0123456789ab",
                                               ".misc_backup.",
                                               "x.misc_backup.0123456789ab"};
  for (const std::string &name : kept_files) {
    write(name.c_str(), "someone's file");
  }
  write("victim", "precious");
  fs::create_symlink("victim", path(".misc_backup.aaaaaaaaaaaa"));
  fs::create_directory(path(".misc_backup.bbbbbbbbbbbb"));
  // Other links: the device keeps its leftover-looking name, an archive only loses it.
  write("device", "the device");
  fs::create_hard_link(path("device"), path(".misc_backup.dddddddddddd"));
  write("archive", "an archived image");
  fs::create_hard_link(path("archive"), path(".misc_backup.eeeeeeeeeeee"));
  // This run's own copy, at a hidden name where the file system makes no nameless files.
  write(".misc_backup.cccccccccccc", "this run's copy");
  const unique_fd own_copy = open_file(".misc_backup.cccccccccccc", O_RDWR);
  const unique_fd device = open_file("device", O_RDONLY);
  struct stat device_status {};
  ASSERT_EQ(fstat(device.get(), &device_status), 0);
  const unique_fd directory = open_file("", O_RDONLY | O_DIRECTORY);
  remove_leftover_temporaries(directory.get(), device.get(), device_status, own_copy.get());
  std::set<std::string> expected(kept_files.begin(), kept_files.end());
  expected.insert({"victim", ".misc_backup.aaaaaaaaaaaa", ".misc_backup.bbbbbbbbbbbb", "device",
                   ".misc_backup.cccccccccccc", ".misc_backup.dddddddddddd", "archive"});
  std::set<std::string> left;
  for (const auto &entry : fs::directory_iterator(directory_)) {
    left.insert(entry.path().filename());
  }
  EXPECT_EQ(left, expected);
  EXPECT_EQ(read("victim"), "precious");
  EXPECT_EQ(read("device"), "the device");
  EXPECT_EQ(read("archive"), "an archived image");
}

TEST_F(BackupFileTest, SecondLockOnTheDirectoryIsRefused) {
  const unique_fd first = open_file("", O_RDONLY | O_DIRECTORY);
  const unique_fd second = open_file("", O_RDONLY | O_DIRECTORY);
  EXPECT_FALSE(lock_working_directory(first.get()));
  const step_result refused = lock_working_directory(second.get());
  ASSERT_TRUE(refused);
  EXPECT_STREQ(refused->message, messages::busy);
  EXPECT_EQ(refused->status, 1);
}

// Every try gets a name of its own; a run whose every name is taken gives up, with
// none, after the set number of tries rather than looping.
TEST(UniqueNameTest, EveryTryHasItsOwnNameUntilTheTriesRunOut) {
  std::set<std::string> tried;
  const std::string used = with_unique_name([&](const char *candidate) {
    tried.insert(candidate);
    errno = EEXIST;
    return false;
  });
  EXPECT_EQ(used, "");
  EXPECT_EQ(tried.size(), tries_for_a_unique_name);
  for (const std::string &name : tried) {
    EXPECT_TRUE(name.starts_with(".misc_backup.") && name.size() == 25 &&
                name.find_first_not_of("0123456789abcdef", 13) == std::string::npos)
        << name;
  }
}

} // namespace
