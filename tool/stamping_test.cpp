#include "tool/messages.h"
#include "tool/stamping.h"

#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>

namespace {

testing::Matcher<const std::string &> exactly(const std::string &text) {
  return text;
}

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>(i * 7 + 3);
  }
  return bytes;
}

std::string stamped(std::string bytes, const std::string &field) {
  for (std::size_t i = 0; i < field.size() && 160 + i < bytes.size(); ++i) {
    bytes[160 + i] = field[i];
  }
  return bytes;
}

const std::string field_text("1.2.3-rc\0\0\0\0\0\0\0", 15);

struct stamp_block_case {
  const char *name;
  std::uint64_t offset;
  std::size_t size;
};

void PrintTo(const stamp_block_case &row, std::ostream *out) {
  *out << row.name;
}

class StampBlockTest : public testing::TestWithParam<stamp_block_case> {};

// A block is stamped exactly where it overlaps offsets 160 to 174 of the whole device.
TEST_P(StampBlockTest, StampsOnlyTheOverlapWithTheField) {
  const stamp_block_case &row = GetParam();
  const std::string device = pattern(400);
  std::string block = device.substr(row.offset, row.size);
  stamp_block(block, row.offset, make_version_field("1.2.3-rc"));
  EXPECT_EQ(block, stamped(device, field_text).substr(row.offset, row.size));
}

const stamp_block_case stamp_block_cases[] = {
    {"whole_field", 0, 400},       {"ends_before_field", 0, 160}, {"starts_after_field", 175, 100},
    {"ends_inside_field", 0, 170}, {"inside_field", 165, 5},      {"starts_inside_field", 170, 30},
    {"empty_block", 160, 0},
};
INSTANTIATE_TEST_SUITE_P(Offsets, StampBlockTest, testing::ValuesIn(stamp_block_cases),
                         [](const auto &row) { return std::string(row.param.name); });

TEST(MakeVersionField, PadsWithNul) {
  EXPECT_EQ(std::string(make_version_field("1.2.3-rc").bytes.data(), 15), field_text);
  EXPECT_EQ(std::string(make_version_field("ABCDEFGHIJKLMN").bytes.data(), 15),
            std::string("ABCDEFGHIJKLMN\0", 15));
}

// A stream over a byte string that hands out a few bytes per read and fails once it
// has handed out `fail_after` bytes; writes fail past `fail_after` too. Its close fails
// on demand.
struct faulty_stream {
  std::string bytes;
  std::size_t fail_after;
  bool fail_close;
  std::size_t position = 0;

  static ssize_t read(void *cookie, char *buffer, std::size_t size) {
    auto &self = *static_cast<faulty_stream *>(cookie);
    if (self.position >= self.fail_after) {
      errno = EIO;
      return -1;
    }
    const std::size_t count = std::min({size, std::size_t{64}, self.fail_after - self.position,
                                        self.bytes.size() - self.position});
    std::copy_n(self.bytes.data() + self.position, count, buffer);
    self.position += count;
    return static_cast<ssize_t>(count);
  }
  static ssize_t write(void *cookie, const char *buffer, std::size_t size) {
    auto &self = *static_cast<faulty_stream *>(cookie);
    if (self.position + size > self.fail_after) {
      errno = ENOSPC;
      return -1;
    }
    self.bytes.append(buffer, size);
    self.position += size;
    return static_cast<ssize_t>(size);
  }
  static int close(void *cookie) {
    return static_cast<faulty_stream *>(cookie)->fail_close ? -1 : 0;
  }

  std::FILE *open(const char *mode) {
    return fopencookie(
        this, mode, {&faulty_stream::read, &faulty_stream::write, nullptr, &faulty_stream::close});
  }
};

class CopyStreamDeathTest : public testing::Test {
protected:
  void SetUp() override {
    char name[] = "/tmp/verstamp-copy-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    directory_ = name;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  std::string output_path() const { return directory_ / "out"; }
  std::string output_bytes() const {
    std::ifstream stream(output_path(), std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), {}};
  }

private:
  std::filesystem::path directory_;
};

TEST_F(CopyStreamDeathTest, ReadErrorComesAfterTheBytesReadBeforeIt) {
  const std::string device = pattern(1000);
  faulty_stream source{device, 300, false};
  const version_field field = make_version_field("1.2.3-rc");
  EXPECT_EXIT(copy_stream(source.open("rb"), std::fopen(output_path().c_str(), "wb"),
                          stamping_stage, &field),
              testing::ExitedWithCode(1), exactly(messages::read_backup));
  EXPECT_EQ(output_bytes(), stamped(device, field_text).substr(0, 300));
}

TEST_F(CopyStreamDeathTest, WriteErrorIsReported) {
  faulty_stream sink{"", 100, false};
  std::FILE *source = std::fopen("/proc/self/exe", "rb");
  ASSERT_NE(source, nullptr);
  EXPECT_EXIT(copy_stream(source, sink.open("wb"), stamping_stage, nullptr),
              testing::ExitedWithCode(1), exactly(messages::write_output));
  std::fclose(source);
}

using CopyStreamTest = CopyStreamDeathTest;

TEST_F(CopyStreamTest, CopiesATricklingStreamWhole) {
  const std::string device = pattern(3 * copy_block_size + 11);
  faulty_stream source{device, device.size() + 1, false};
  const version_field field = make_version_field("1.2.3-rc");
  std::FILE *in = source.open("rb");
  std::FILE *out = std::fopen(output_path().c_str(), "wb");
  copy_stream(in, out, stamping_stage, &field);
  ASSERT_EQ(std::fclose(out), 0);
  std::fclose(in);
  EXPECT_TRUE(output_bytes() == stamped(device, field_text));
}

TEST(CloseDeathTest, FailedCloseOfTheInputIsReported) {
  faulty_stream source{"abc", 10, true};
  EXPECT_EXIT(close_input(source.open("rb"), messages::close_input), testing::ExitedWithCode(1),
              exactly(messages::close_input));
}

TEST(CloseDeathTest, WriteFailingAtTheFlushIsReportedAsTheClose) {
  faulty_stream sink{"", 0, false};
  std::FILE *out = sink.open("wb");
  ASSERT_EQ(std::fwrite("abc", 1, 3, out), 3u); // buffered: the failure shows later
  EXPECT_EXIT(close_output_durably(out, messages::close_output), testing::ExitedWithCode(1),
              exactly(messages::close_output));
}

TEST(CloseOutputDurably, AcceptsWhatCannotBeSynced) {
  std::FILE *null_device = std::fopen("/dev/null", "wb");
  ASSERT_NE(null_device, nullptr);
  ASSERT_EQ(std::fwrite("abc", 1, 3, null_device), 3u);
  EXPECT_EXIT(
      {
        close_output_durably(null_device, messages::close_output);
        std::exit(0);
      },
      testing::ExitedWithCode(0), exactly(""));
}

} // namespace
