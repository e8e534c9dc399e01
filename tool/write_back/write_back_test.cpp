// SPDX-License-Identifier: Apache-2.0
#include "tests/unit_fixture.h"
#include "tool/basics/messages.h"
#include "tool/basics/version_field.h"
#include "tool/write_back/write_back.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <string>

namespace {

using namespace unit_fixture;

class WriteBackTest : public FileTest {
protected:
  // Writes the backup open on `backup`, stamped, back onto "device", as a stamp does.
  step_result stamp_back(held_device &held, int backup, std::uint64_t length) {
    const wanted_content wanted{backup, length, make_version_field("1.2.3-rc")};
    held.path = path("device");
    return write_back(held, wanted, field_range(length));
  }

  // The image `name` as a run that backed it up holds it.
  held_device held_image(const char *name) {
    held_device held;
    EXPECT_EQ(stat(path(name).c_str(), &held.status), 0);
    held.identity = ""; // an image file has no identity beyond its inode
    return held;
  }
};

struct field_block_case {
  const char *name;
  std::size_t length; // of the backup, and so of the device as it was backed up
};

void PrintTo(const field_block_case &row, std::ostream *out) {
  *out << row.name;
}

class FieldBlockTest : public WriteBackTest,
                       public testing::WithParamInterface<field_block_case> {};

// The device holds other bytes than the backup here (as many), to show what the
// write-back touches: the backup's first 4 KiB stamped, never past the backup's length,
// and nothing at all when the device ends before the field.
TEST_P(FieldBlockTest, WritesOnlyTheFieldBlockWithinTheBackup) {
  const std::size_t length = GetParam().length;
  const std::string device(length, 'D');
  write("device", device);
  write("backup", pattern(length));
  held_device held = held_image("device");
  const unique_fd backup = open_file("backup", O_RDONLY);
  EXPECT_FALSE(stamp_back(held, backup.get(), length));
  const std::size_t written = length <= 160 ? 0 : std::min<std::size_t>(length, 4096);
  EXPECT_EQ(read("device"),
            stamped(pattern(length), field_text).substr(0, written) + device.substr(written));
}

const field_block_case field_block_cases[] = {
    {"empty", 0},          {"ends_before_field", 160}, {"ends_inside_field", 170},
    {"within_block", 300}, {"one_block", 4096},        {"more_than_a_block", 9000},
};
INSTANTIATE_TEST_SUITE_P(Lengths, FieldBlockTest, testing::ValuesIn(field_block_cases),
                         [](const auto &row) { return std::string(row.param.name); });

// An image whose length is no longer its backup's changed since it was backed up: it is
// neither written nor lengthened.
TEST_F(WriteBackTest, ImageOfAnotherLengthIsNotWritten) {
  write("device", pattern(500));
  held_device held = held_image("device");
  write("backup", pattern(1000));
  const unique_fd backup = open_file("backup", O_RDONLY);
  const step_result failed = stamp_back(held, backup.get(), 1000);
  ASSERT_TRUE(failed);
  EXPECT_STREQ(failed->message, messages::open_output);
  EXPECT_EQ(failed->status, 255);
  EXPECT_EQ(read("device"), pattern(500));
}

// The backup is read through the descriptor that wrote it; a fault there is its own row.
TEST_F(WriteBackTest, UnreadableBackupIsAReadFault) {
  write("device", pattern(500));
  held_device held = held_image("device");
  const unique_fd write_only = open_file("backup", O_WRONLY | O_CREAT);
  const step_result failed = stamp_back(held, write_only.get(), 500);
  ASSERT_TRUE(failed);
  EXPECT_STREQ(failed->message, messages::read_backup);
  EXPECT_EQ(failed->status, 1);
  EXPECT_EQ(read("device"), pattern(500));
}

// Whatever stands at the device's path by the write-back must be what was backed up.
TEST_F(WriteBackTest, AnotherFileAtTheDevicePathIsNotWritten) {
  write("device", pattern(500));
  write("other", "other content");
  held_device held = held_image("other");
  const unique_fd backup = open_file("device", O_RDONLY);
  const step_result failed = stamp_back(held, backup.get(), 500);
  ASSERT_TRUE(failed);
  EXPECT_STREQ(failed->message, messages::open_output);
  EXPECT_EQ(failed->status, 255);
  EXPECT_EQ(read("device"), pattern(500));
}

} // namespace
