// SPDX-License-Identifier: Apache-2.0
#include "tests/unit_fixture.h"
#include "tool/files/file_copy.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace unit_fixture;

using CopyRangeTest = FileTest;

TEST_F(CopyRangeTest, CopiesToTheEndAcrossManyBlocks) {
  const std::string bytes = pattern(3 * copy_block_size + 11);
  write("in", bytes);
  const unique_fd in = open_file("in", O_RDONLY);
  const unique_fd out = open_file("out", O_RDWR | O_CREAT);
  std::uint64_t offset = 0;
  EXPECT_FALSE(copy_range(in.get(), out.get(), offset, to_the_end, {"r", "w"}));
  EXPECT_EQ(offset, bytes.size());
  EXPECT_TRUE(read("out") == bytes);
}

TEST_F(CopyRangeTest, CopiesOnlyTheRangeAtTheSameOffsets) {
  write("in", pattern(1000));
  write("out", std::string(1000, 'x'));
  const unique_fd in = open_file("in", O_RDONLY);
  const unique_fd out = open_file("out", O_RDWR);
  std::uint64_t offset = 100;
  EXPECT_FALSE(copy_range(in.get(), out.get(), offset, 300, {"r", "w"}));
  EXPECT_EQ(offset, 300u);
  EXPECT_EQ(read("out"),
            std::string(100, 'x') + pattern(1000).substr(100, 200) + std::string(700, 'x'));
}

TEST_F(CopyRangeTest, TellsAReadFaultFromAWriteFault) {
  write("in", pattern(1000));
  const unique_fd directory = open_file("", O_RDONLY | O_DIRECTORY);
  const unique_fd in = open_file("in", O_RDONLY);
  const unique_fd read_only_out = open_file("in", O_RDONLY);
  std::uint64_t offset = 0;
  const step_result read_fault =
      copy_range(directory.get(), read_only_out.get(), offset, to_the_end, {"r", "w"});
  ASSERT_TRUE(read_fault);
  EXPECT_STREQ(read_fault->message, "r");
  EXPECT_EQ(read_fault->status, 1);
  const step_result write_fault =
      copy_range(in.get(), read_only_out.get(), offset, to_the_end, {"r", "w"});
  ASSERT_TRUE(write_fault);
  EXPECT_STREQ(write_fault->message, "w");
}

// A file with data at 256 KiB and 768 KiB of its 1 MiB and holes elsewhere.
TEST_F(CopyRangeTest, DataExtentsSkipTheHoles) {
  const unique_fd file = open_file("sparse", O_RDWR | O_CREAT);
  ASSERT_EQ(ftruncate(file.get(), 1 << 20), 0);
  ASSERT_TRUE(write_at(file.get(), "data", 4, 256 << 10));
  ASSERT_TRUE(write_at(file.get(), "data", 4, 768 << 10));
  std::vector<data_extent> extents;
  std::uint64_t from = 0;
  while (const auto extent = next_data_extent(file.get(), from, 1 << 20)) {
    extents.push_back(*extent);
    from = extent->end;
  }
  ASSERT_EQ(extents.size(), 2u);
  EXPECT_LE(extents[0].start, 256u << 10);
  EXPECT_GT(extents[0].end, (256u << 10) + 3);
  EXPECT_GT(extents[0].start, 0u);
  EXPECT_LE(extents[1].start, 768u << 10);
  EXPECT_GT(extents[1].end, (768u << 10) + 3);
  EXPECT_LT(extents[1].end, 1u << 20);
}

// Positions past 4 GiB stay whole, also where size_t and long are 32 bits; one that off_t
// cannot hold is refused by the kernel rather than cut to another position.
TEST_F(CopyRangeTest, OffsetsPastFourGibStayWhole) {
  constexpr std::uint64_t past_four_gib = (std::uint64_t{5} << 30) + 3;
  EXPECT_EQ(file_offset(past_four_gib), static_cast<off_t>(past_four_gib));
  EXPECT_EQ(file_offset(to_the_end), -1);
  const unique_fd file = open_file("far", O_RDWR | O_CREAT);
  ASSERT_TRUE(write_at(file.get(), "far", 3, past_four_gib));
  char bytes[3] = {};
  EXPECT_EQ(read_at(file.get(), bytes, 3, past_four_gib), 3);
  EXPECT_EQ(std::string(bytes, 3), "far");
  EXPECT_EQ(fs::file_size(path("far")), past_four_gib + 3);
  EXPECT_EQ(read_at(file.get(), bytes, 3, to_the_end), -1);
}

} // namespace
