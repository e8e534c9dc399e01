// SPDX-License-Identifier: Apache-2.0
#include "tests/unit_fixture.h"
#include "tool/basics/file_io.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

namespace {

using namespace unit_fixture;

class DataCursorTest : public FileTest {};

// A sparse file's data as a forward reading meets it: the extents where they are, the
// size once only holes are left.
TEST_F(DataCursorTest, FindsEachExtentAndTheEndOfTheData) {
  constexpr std::uint64_t size = 4 << 20;
  constexpr std::uint64_t second = 2 << 20;
  const unique_fd file = open_file("sparse", O_RDWR | O_CREAT);
  ASSERT_TRUE(file.valid());
  ASSERT_EQ(ftruncate(file.get(), size), 0);
  const std::string block(4096, 'd');
  ASSERT_TRUE(write_at(file.get(), block.data(), block.size(), 0));
  ASSERT_TRUE(write_at(file.get(), block.data(), block.size(), second));
  ASSERT_EQ(fsync(file.get()), 0);
  if (lseek(file.get(), 0, SEEK_HOLE) >= static_cast<off_t>(size)) {
    GTEST_SKIP() << "the file system of " << directory_ << " tells no holes";
  }
  data_cursor cursor(file.get(), size);
  EXPECT_EQ(cursor.next_data(0), 0u);
  EXPECT_EQ(cursor.next_data(100), 100u);
  EXPECT_EQ(cursor.next_data(4096 + 1), second);
  EXPECT_EQ(cursor.next_data(second + 10), second + 10);
  EXPECT_EQ(cursor.next_data(second + 4096), size);
  EXPECT_EQ(cursor.next_data(size - 1), size);
}

// A file that is all data is one extent, to its end.
TEST_F(DataCursorTest, DenseFileIsOneExtent) {
  write("dense", std::string(3 * 4096, 'x'));
  const unique_fd file = open_file("dense", O_RDONLY);
  data_cursor cursor(file.get(), 3 * 4096);
  for (const std::uint64_t at : {0u, 4096u, 3 * 4096u - 1}) {
    EXPECT_EQ(cursor.next_data(at), at);
  }
}

} // namespace
