// SPDX-License-Identifier: Apache-2.0
#include "tests/unit_fixture.h"
#include "tool/basics/version_field.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using namespace unit_fixture;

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

} // namespace
