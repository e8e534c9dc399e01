// SPDX-License-Identifier: Apache-2.0
#include "tests/unit_fixture.h"
#include "tool/basics/checked_copy.h"
#include "tool/basics/file_io.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using namespace unit_fixture;

// A copy whose chunks were seen as `checked` gives any range of the bytes it holds now,
// and nothing where a chunk that the range touches changed or was never seen.
class CheckedCopyTest : public FileTest {
protected:
  static constexpr std::size_t chunk = checked_copy::chunk_size;
  const std::string bytes_ = pattern(3 * chunk + 100);
};

TEST_F(CheckedCopyTest, GivesAnyRangeOfTheBytesThatWereChecked) {
  write("copy", bytes_);
  const unique_fd copy = open_file("copy", O_RDONLY);
  checked_copy checked(bytes_.size());
  for (std::size_t at = 0; at < bytes_.size(); at += chunk) {
    const std::string part = bytes_.substr(at, chunk);
    checked.saw(at, {part.data(), part.size()});
  }
  for (const byte_range range : {byte_range{0, bytes_.size()}, byte_range{chunk - 1, chunk + 1},
                                 byte_range{5, 6}, byte_range{3 * chunk, bytes_.size()}}) {
    const std::vector<char> got = checked.bytes(copy.get(), range);
    EXPECT_EQ(std::string(got.begin(), got.end()),
              bytes_.substr(static_cast<std::size_t>(range.start),
                            static_cast<std::size_t>(range.end - range.start)))
        << range.start << " to " << range.end;
  }
  EXPECT_TRUE(checked.bytes(copy.get(), {0, bytes_.size() + 1}).empty());
}

TEST_F(CheckedCopyTest, GivesNothingOfAChunkThatChangedOrWasNeverChecked) {
  write("copy", bytes_);
  const unique_fd copy = open_file("copy", O_RDWR);
  checked_copy checked(bytes_.size());
  checked.saw(0, {bytes_.data(), chunk});
  checked.saw(chunk, {bytes_.data() + chunk, chunk});
  ASSERT_TRUE(write_at(copy.get(), "x", 1, chunk + 7));
  EXPECT_EQ(checked.bytes(copy.get(), {0, chunk}).size(), chunk);
  EXPECT_TRUE(checked.bytes(copy.get(), {chunk - 1, chunk + 1}).empty());
  EXPECT_TRUE(checked.bytes(copy.get(), {2 * chunk, 2 * chunk + 1}).empty());
}

TEST_F(CheckedCopyTest, HolesCheckedAsZerosGiveZeros) {
  const std::string holes(2 * chunk + 9, '\0');
  write("copy", holes);
  const unique_fd copy = open_file("copy", O_RDONLY);
  checked_copy checked(holes.size());
  checked.saw_zeros(0, holes.size());
  EXPECT_EQ(checked.bytes(copy.get(), {chunk - 3, holes.size()}),
            std::vector<char>(holes.size() - chunk + 3));
}

} // namespace
