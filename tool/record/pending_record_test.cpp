// SPDX-License-Identifier: Apache-2.0
#include "tests/unit_fixture.h"
#include "tool/record/pending_record.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace unit_fixture;

// The changes that a record lists, heard one by one.
std::vector<recorded_change> heard(const pending_write_back &record) {
  std::vector<recorded_change> changes;
  EXPECT_EQ(record.changes([&](const recorded_change &change) {
    changes.push_back(change);
    return true;
  }),
            listing::whole);
  return changes;
}

// Every record the writer writes, the reader reads back as it was written.
class PendingRecordTest : public FileTest {
protected:
  // The record of a restore onto a device of `kind` and `length` bytes that changes the
  // units of `unit` bytes listed in `starts`, each with the digests such a unit carries.
  pending_write_back restore_record(device_kind kind, std::uint64_t length, std::uint64_t unit,
                                    const std::vector<std::uint64_t> &starts) const {
    write("misc_backup", "x");
    struct stat status {};
    EXPECT_EQ(stat(path("misc_backup").c_str(), &status), 0);
    const std::uint64_t last_end = std::min(length, starts.back() + unit);
    pending_write_back record =
        describe_write_back("/dev/board", status, kind, length, {starts.front(), last_end},
                            make_version_field("2.0.0-rc1"), status, "0123456789abcdef");
    const bool sectors = kind == device_kind::image_file || kind == device_kind::block_device;
    std::vector<recorded_change> changes;
    for (const std::uint64_t start : starts) {
      const byte_range range{start, std::min(length, start + unit)};
      const std::uint64_t digests =
          sectors ? (range.end - range.start + recorded_sector_size - 1) / recorded_sector_size : 1;
      recorded_change change{range, {}};
      for (std::uint64_t i = 0; i < digests; ++i) {
        change.former.push_back(0x0123456789abcdefULL * (start + i + 1));
      }
      changes.push_back(std::move(change));
    }
    record.restore = true;
    record.changes = listed_changes(std::move(changes));
    return record;
  }

  std::optional<pending_write_back>
  written_and_read_back(const pending_write_back &record,
                        const std::optional<station> &here = std::nullopt) const {
    const unique_fd directory = open_file("", O_RDONLY | O_DIRECTORY);
    EXPECT_FALSE(put_pending_record(directory.get(), record, here));
    const record_lookup found = find_pending_record(directory.get(), here);
    EXPECT_TRUE(found.present);
    EXPECT_FALSE(found.unreadable);
    return found.record;
  }
};

struct unit_case {
  const char *name;
  device_kind kind;
  std::uint64_t unit;
  std::uint64_t length; // the last unit may be short
};

class RecordRoundTripTest : public PendingRecordTest,
                            public testing::WithParamInterface<unit_case> {};

TEST_P(RecordRoundTripTest, ReadsBackWhatWasWritten) {
  const unit_case &row = GetParam();
  const std::uint64_t units = (row.length + row.unit - 1) / row.unit;
  pending_write_back record =
      restore_record(row.kind, row.length, row.unit, {0, row.unit, (units - 1) * row.unit});
  // Stamps that began to finish it; a field is bytes, not text.
  version_field odd_bytes = make_version_field("3.0.0-rc1");
  odd_bytes.bytes[12] = '\xff';
  odd_bytes.bytes[13] = '\n';
  record.finishing_fields = {make_version_field("2.0.0-rc2"), odd_bytes};
  // Unsealed, as a run without a key writes it, and sealed.
  for (const std::optional<station> &here :
       {std::optional<station>(),
        std::optional<station>(station{{7}, "image file 8:1 inode 12"})}) {
    const std::optional<pending_write_back> read = written_and_read_back(record, here);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->kind, record.kind);
    EXPECT_EQ(read->length, record.length);
    EXPECT_EQ(read->may_change.start, record.may_change.start);
    EXPECT_EQ(read->may_change.end, record.may_change.end);
    EXPECT_TRUE(read->restore);
    EXPECT_EQ(heard(*read), heard(record));
    EXPECT_EQ(read->finishing_fields, record.finishing_fields);
  }
}

const unit_case unit_cases[] = {
    {"blocks_of_an_image", device_kind::image_file, 4096, 1 << 20},
    {"blocks_of_a_disk_with_a_short_last_one", device_kind::block_device, 4096, (1 << 20) + 1536},
    {"nand_erase_blocks", device_kind::raw_flash, 128 << 10, 4 << 20},
    {"nor_erase_blocks", device_kind::raw_flash, 64 << 10, 1 << 20},
    {"lebs_of_130944_bytes", device_kind::ubi_volume, 130944, 130944 * 20},
    {"lebs_of_126976_bytes", device_kind::ubi_volume, 126976, 126976 * 20},
    {"lebs_of_253952_bytes_the_last_short", device_kind::ubi_volume, 253952, 253952 * 7 + 1000},
};
INSTANTIATE_TEST_SUITE_P(Units, RecordRoundTripTest, testing::ValuesIn(unit_cases),
                         [](const testing::TestParamInfo<unit_case> &row) {
                           return std::string(row.param.name);
                         });

// The writer and the reader share one limit on a line: a record whose lines are within
// it is read back whole, and one with a longer line is never written, so no run leaves a
// record that the next cannot read. The line is made long by the device's name.
TEST_F(PendingRecordTest, RecordWithALinePastTheLimitIsNeverWritten) {
  pending_write_back past = restore_record(device_kind::image_file, 1 << 20, 4096, {0, 4096, 8192});
  past.device_path = "/dev/" + std::string(longest_record_line, 'd');
  const unique_fd directory = open_file("", O_RDONLY | O_DIRECTORY);
  EXPECT_TRUE(put_pending_record(directory.get(), past, std::nullopt));
  EXPECT_FALSE(find_pending_record(directory.get(), std::nullopt).present);

  pending_write_back within = past;
  within.device_path.resize(longest_record_line - 16);
  const std::optional<pending_write_back> read = written_and_read_back(within);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->device_path == within.device_path);
  EXPECT_EQ(heard(*read), heard(within));
}

// A restore that differs from a large device everywhere lists a unit per 4 KiB block:
// past 64 MiB of record for a 2 GiB device. Made without one, from a plan of many units
// told one at a time, it is read back whole, unit by unit.
TEST_F(PendingRecordTest, RecordOfManyUnitsIsReadBackWhole) {
  constexpr std::uint64_t units = 524288; // 2 GiB in 4 KiB blocks
  constexpr std::uint64_t length = units * 4096;
  pending_write_back record = restore_record(device_kind::block_device, length, 4096, {0});
  record.may_change = {0, length};
  const auto digest = [](std::uint64_t at) { return at * 0x9e3779b97f4a7c15ULL; };
  record.changes = [&](const change_listener &hear) {
    recorded_change change{{0, 0}, std::vector<std::uint64_t>(8)};
    for (std::uint64_t at = 0; at < length; at += 4096) {
      change.unit = {at, at + 4096};
      for (std::size_t sector = 0; sector < 8; ++sector) {
        change.former[sector] = digest(at + sector * 512);
      }
      if (!hear(change)) {
        return listing::stopped;
      }
    }
    return listing::whole;
  };
  const std::optional<pending_write_back> read = written_and_read_back(record);
  struct stat status {};
  ASSERT_EQ(stat(path(pending_record_name).c_str(), &status), 0);
  EXPECT_GT(status.st_size, 64 << 20);
  ASSERT_TRUE(read);
  std::uint64_t expected = 0;
  EXPECT_EQ(read->changes([&](const recorded_change &change) {
    const bool right = change.unit.start == expected && change.unit.end == expected + 4096 &&
                       change.former.size() == 8 && change.former[7] == digest(expected + 3584);
    expected += 4096;
    return right;
  }),
            listing::whole);
  EXPECT_EQ(expected, length);
}

} // namespace

namespace {

// A sealed record is the run's own wherever it lies; one sealed elsewhere, or written since,
// is refused, and a later reading must read what the first one did.
class SealedRecordReadingTest : public PendingRecordTest {
protected:
  const station here_{{5}, "image file 8:1 inode 12, 1048576 bytes"};

  record_lookup written_then(const std::optional<station> &reader) const {
    const unique_fd directory = open_file("", O_RDONLY | O_DIRECTORY);
    EXPECT_FALSE(put_pending_record(
        directory.get(), restore_record(device_kind::image_file, 1 << 20, 4096, {0, 8192}), here_));
    return find_pending_record(directory.get(), reader);
  }
};

TEST_F(SealedRecordReadingTest, SealElsewhereIsRefused) {
  EXPECT_TRUE(written_then(here_).record);
  const record_lookup other_device = written_then(station{here_.key, "image file 8:1 inode 13"});
  ASSERT_TRUE(other_device.refused_seal);
  EXPECT_EQ(other_device.refused_seal->verdict, seal_verdict::other_device);
  EXPECT_EQ(other_device.refused_seal->theirs, here_.identity);
  const record_lookup other_key = written_then(station{{6}, here_.identity});
  ASSERT_TRUE(other_key.refused_seal);
  EXPECT_EQ(other_key.refused_seal->verdict, seal_verdict::other_key);
  EXPECT_EQ(other_key.refused_seal->theirs, key_name(here_.key));
  // A run without a key judges it by its owner, as any record.
  EXPECT_TRUE(written_then(std::nullopt).record);
}

TEST_F(SealedRecordReadingTest, RecordWrittenSinceIsRefusedAtEveryReading) {
  ASSERT_TRUE(written_then(here_).record);
  std::string text = read(".misc_backup.pending");
  const std::size_t change = text.find("change: bytes 0 to 4095, former xxh64 ") + 40;
  text[change] = text[change] == '0' ? '1' : '0';
  write(".misc_backup.pending", text);
  const unique_fd directory = open_file("", O_RDONLY | O_DIRECTORY);
  const record_lookup found = find_pending_record(directory.get(), here_);
  ASSERT_TRUE(found.refused_seal);
  EXPECT_EQ(found.refused_seal->verdict, seal_verdict::broken);

  // Read as sealed, then written in place: the next listing reads another record.
  ASSERT_TRUE(written_then(here_).record);
  const record_lookup read_once = find_pending_record(directory.get(), here_);
  ASSERT_TRUE(read_once.record);
  std::string again = read(".misc_backup.pending");
  again[change] = again[change] == '0' ? '1' : '0';
  const unique_fd file = open_file(".misc_backup.pending", O_WRONLY);
  ASSERT_EQ(pwrite(file.get(), again.data(), again.size(), 0), static_cast<ssize_t>(again.size()));
  EXPECT_EQ(read_once.record->changes([](const recorded_change &) { return true; }),
            listing::malformed);
}

} // namespace
