// SPDX-License-Identifier: Apache-2.0
#include "tool/basics/checked_copy.h"
#include "tool/basics/messages.h"
#include "tool/basics/progress.h"
#include "tool/basics/version_field.h"
#include "tool/files/backup.h"
#include "tool/files/directory_lock.h"
#include "tool/files/file_copy.h"
#include "tool/files/leftovers.h"
#include "tool/programs/stamping.h"
#include "tool/write_back/write_back.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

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
  std::size_t offset;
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

// What a cut write-back may leave in a unit: `change` turns the backup's 400 bytes at
// `offset` into what the device shows.
struct cut_unit_case {
  const char *name;
  std::uint64_t offset;
  bool erased_first;
  void (*change)(std::string &bytes);
  bool may_be_left;
};

void PrintTo(const cut_unit_case &row, std::ostream *out) {
  *out << row.name;
}

class CutUnitTest : public testing::TestWithParam<cut_unit_case> {};

TEST_P(CutUnitTest, TellsWhatTheWriteBackMayHaveLeft) {
  const cut_unit_case &row = GetParam();
  const std::string backup = pattern(400);
  std::string found = backup;
  row.change(found);
  EXPECT_EQ(may_be_left_by_write_back(found, backup, row.offset, row.erased_first),
            row.may_be_left);
}

void any_field(std::string &bytes) {
  bytes.replace(160, 15, "ANY VERSION 15B");
}
void erased(std::string &bytes) {
  bytes.assign(bytes.size(), '\xff');
}
// A program cut short: the first half written, the rest still erased.
void torn_program(std::string &bytes) {
  bytes.replace(200, 200, 200, '\xff');
}
// An erase cut short: some cleared bits set again.
void torn_erase(std::string &bytes) {
  for (char &c : bytes) {
    c = static_cast<char>(c | 0x21);
  }
}
// Another board's byte: a bit that the backup has set is clear.
void bit_cleared(std::string &bytes) {
  bytes[300] = static_cast<char>(bytes[300] & 0xfe); // 0x37 in the pattern
}
void byte_after_the_field(std::string &bytes) {
  bytes[175] = static_cast<char>(bytes[175] ^ 0x80);
}

const cut_unit_case cut_unit_cases[] = {
    {"same_bytes", 0, true, [](std::string &) {}, true},
    {"any_field", 0, false, any_field, true},
    {"field_elsewhere_in_the_device", 4096, false, any_field, false},
    {"erased_on_flash_erased_first", 0, true, erased, true},
    {"erased_where_nothing_is_erased", 0, false, erased, false},
    {"torn_program", 0, true, torn_program, true},
    {"torn_erase", 0, true, torn_erase, true},
    {"another_boards_bit", 0, true, bit_cleared, false},
    {"byte_after_the_field", 0, true, byte_after_the_field, false},
};
INSTANTIATE_TEST_SUITE_P(Units, CutUnitTest, testing::ValuesIn(cut_unit_cases),
                         [](const auto &row) { return std::string(row.param.name); });

TEST(MakeVersionField, PadsWithNul) {
  EXPECT_EQ(std::string(make_version_field("1.2.3-rc").bytes.data(), 15), field_text);
  EXPECT_EQ(std::string(make_version_field("ABCDEFGHIJKLMN").bytes.data(), 15),
            std::string("ABCDEFGHIJKLMN\0", 15));
}

struct progress_line_case {
  const char *name;
  std::uint64_t done;
  std::optional<std::uint64_t> total;
  std::optional<double> rate;
  std::size_t width;
  bool syncing;
  const char *line;
};

void PrintTo(const progress_line_case &row, std::ostream *out) {
  *out << row.name;
}

class ProgressLineTest : public testing::TestWithParam<progress_line_case> {};

// Binary prefixes, and a line that fits its width for the largest devices and the
// slowest copies, giving up its least useful parts first and always keeping the bytes.
TEST_P(ProgressLineTest, ShowsWhatFitsTheWidth) {
  const progress_line_case &row = GetParam();
  const std::string line = progress_line(row.done, row.total, row.rate, row.width, row.syncing);
  EXPECT_EQ(line, row.line);
  EXPECT_LE(line.size(), row.width);
}

constexpr std::uint64_t mib = std::uint64_t{1} << 20;
const progress_line_case progress_line_cases[] = {
    {"half_way", 16 * mib, 32 * mib, 8.0 * mib, 79, false,
     "Backing up: 16.0 MiB of 32.0 MiB (50%), 8.0 MiB/s, 2s left"},
    {"minutes_left", 1536 * mib, 64 * 1024 * mib, 25.6 * mib, 79, false,
     "Backing up: 1.5 GiB of 64.0 GiB (2%), 25.6 MiB/s, 41m 40s left"},
    {"nothing_yet", 0, 700, std::nullopt, 79, false, "Backing up: 0 B of 700 B (0%)"},
    {"nothing_moving", 300, 700, 0.0, 79, false, "Backing up: 300 B of 700 B (42%)"},
    {"past_the_size", 900, 700, 700, 79, false,
     "Backing up: 700 B of 700 B (100%), 700 B/s, 0s left"},
    {"widest", 1023 * 1024 * mib, std::uint64_t{1023} << 40, 1.0 * mib, 79, false,
     "Backing up: 1023.0 GiB of 1023.0 TiB (0%), 1.0 MiB/s, 9999h 59m left"},
    {"size_unknown", 24 * mib, std::nullopt, 12.0 * mib, 79, false,
     "Backing up: 24.0 MiB, 12.0 MiB/s"},
    {"forty_columns_drop_the_time", 16 * mib, 32 * mib, 8.0 * mib, 39, false,
     "Backing up: 16.0 MiB of 32.0 MiB (50%)"},
    {"fifty_columns_keep_the_rate_too", 16 * mib, 32 * mib, 8.0 * mib, 51, false,
     "Backing up: 16.0 MiB of 32.0 MiB (50%), 8.0 MiB/s"},
    {"twenty_one_columns_keep_the_words", 16 * mib, 32 * mib, 8.0 * mib, 20, false,
     "Backing up: 16.0 MiB"},
    {"twenty_columns_keep_the_bytes", 16 * mib, 32 * mib, 8.0 * mib, 19, false, "16.0 MiB"},
    {"five_columns_cut", 16 * mib, 32 * mib, 8.0 * mib, 5, false, "16.0 "},
    {"syncing", 32 * mib, 32 * mib, 8.0 * mib, 79, true,
     "Backing up: 32.0 MiB of 32.0 MiB (100%), syncing to disk"},
};
INSTANTIATE_TEST_SUITE_P(Lines, ProgressLineTest, testing::ValuesIn(progress_line_cases),
                         [](const auto &row) { return std::string(row.param.name); });

// A scratch directory with helpers to make files and open them.
class FileTest : public testing::Test {
protected:
  void SetUp() override {
    char name[] = "/tmp/verstamp-unit-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    directory_ = name;
  }
  void TearDown() override { fs::remove_all(directory_); }

  fs::path path(const char *name) const { return directory_ / name; }
  void write(const char *name, const std::string &bytes) const {
    std::ofstream(path(name), std::ios::binary) << bytes;
  }
  std::string read(const char *name) const {
    std::ifstream stream(path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), {}};
  }
  unique_fd open_file(const char *name, int flags) const {
    return unique_fd(open(path(name).c_str(), flags | O_CLOEXEC, 0600));
  }

  fs::path directory_;
};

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

class WriteBackTest : public FileTest {
protected:
  // Writes the backup open on `backup`, stamped, back onto "device", as a stamp does.
  step_result stamp_back(held_device &held, int backup, std::uint64_t length) {
    const wanted_content wanted{backup, length, make_version_field("1.2.3-rc")};
    held.path = path("device");
    return write_back(held, wanted, field_range(length));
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
  held_device held;
  ASSERT_EQ(stat(path("device").c_str(), &held.status), 0);
  held.identity = ""; // an image file has no identity beyond its inode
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
  held_device held;
  ASSERT_EQ(stat(path("device").c_str(), &held.status), 0);
  held.identity = ""; // an image file has no identity beyond its inode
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
  held_device held;
  ASSERT_EQ(stat(path("device").c_str(), &held.status), 0);
  held.identity = ""; // an image file has no identity beyond its inode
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
  held_device held;
  ASSERT_EQ(stat(path("other").c_str(), &held.status), 0);
  held.identity = ""; // an image file has no identity beyond its inode
  const unique_fd backup = open_file("device", O_RDONLY);
  const step_result failed = stamp_back(held, backup.get(), 500);
  ASSERT_TRUE(failed);
  EXPECT_STREQ(failed->message, messages::open_output);
  EXPECT_EQ(failed->status, 255);
  EXPECT_EQ(read("device"), pattern(500));
}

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
