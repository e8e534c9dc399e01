// SPDX-License-Identifier: Apache-2.0
#include "option_parser/option_parser.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cstdlib>
#include <cstring>

namespace {

constexpr std::int32_t P = 'P';
constexpr std::int32_t Q = 'Q';
constexpr std::int32_t R = 'R';
// An id that the list below does not hold, for the cases where nothing is found.
constexpr std::int32_t Z = 'Z';

// A marker for memory that a query must not write. Tests that compare the pointer itself would
// notice even a write of equal text.
const char *const untouched = "untouched";

// The list L: P one, Q, P two, R red, P three, then the end entry.
class QueriesTest : public testing::Test {
protected:
  // The end entry carries the marker too, so a query that took it for a match would hand out
  // "untouched" instead of null.
  const option_match L[6] = {{P, "one"}, {Q, nullptr}, {P, "two"},
                             {R, "red"}, {P, "three"}, {0, untouched}};
  const option_match empty[1] = {{0, untouched}};
  // GoogleTest builds a new fixture for each test, so the slots start out marked every time.
  const char *slots[5] = {untouched, untouched, untouched, untouched, untouched};
};

TEST_F(QueriesTest, CountOption) {
  EXPECT_EQ(count_option(L, P), 3);
  EXPECT_EQ(count_option(L, Q), 1);
  EXPECT_EQ(count_option(L, Z), 0);
  EXPECT_EQ(count_option(L, 0), 0);
  EXPECT_EQ(count_option(empty, P), 0);
  EXPECT_EQ(count_option(nullptr, P), 0);
}

TEST_F(QueriesTest, FirstOptionArgStoresTheLeftmostAndCountsAll) {
  const char *arg = untouched;
  EXPECT_EQ(first_option_arg(L, P, &arg), 3);
  EXPECT_STREQ(arg, "one");
  EXPECT_EQ(first_option_arg(L, Q, &arg), 1);
  // Q is present without an argument, so the "one" stored by the earlier call must be replaced by
  // null; the count of 1 shows that it was found.
  EXPECT_EQ(arg, nullptr);
}

TEST_F(QueriesTest, FirstOptionArgLeavesThePointerWhenAbsent) {
  const char *arg = untouched;
  EXPECT_EQ(first_option_arg(L, Z, &arg), 0);
  EXPECT_EQ(first_option_arg(L, 0, &arg), 0);
  EXPECT_EQ(first_option_arg(nullptr, P, &arg), 0);
  EXPECT_EQ(arg, untouched);
}

TEST_F(QueriesTest, NthOptionArg) {
  EXPECT_STREQ(nth_option_arg(L, P, 0), "one");
  EXPECT_STREQ(nth_option_arg(L, P, 1), "two");
  EXPECT_STREQ(nth_option_arg(L, P, 2), "three");
  // Null here means that there is no fourth match, while for Q below it means a match without an
  // argument. The return value alone does not tell them apart.
  EXPECT_EQ(nth_option_arg(L, P, 3), nullptr);
  EXPECT_EQ(nth_option_arg(L, P, -1), nullptr);
  EXPECT_EQ(nth_option_arg(L, Q, 0), nullptr);
  EXPECT_STREQ(nth_option_arg(L, R, 0), "red");
  EXPECT_EQ(nth_option_arg(L, 0, 0), nullptr);
  EXPECT_EQ(nth_option_arg(empty, P, 0), nullptr);
  EXPECT_EQ(nth_option_arg(nullptr, P, 0), nullptr);
}

struct collect_case {
  const char *name;
  std::int32_t id;
  std::int32_t capacity;
  std::int32_t result;
  const char *slots[5]; // expected; "untouched" for a slot never written
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const collect_case &row, std::ostream *out) {
  *out << row.name;
}

class CollectOptionArgsTest : public QueriesTest,
                              public testing::WithParamInterface<collect_case> {};

TEST_P(CollectOptionArgsTest, FillsTheSlotsItMayAndReturnsTheTotal) {
  const collect_case &row = GetParam();
  EXPECT_EQ(collect_option_args(L, row.id, slots, row.capacity), row.result);
  for (int i = 0; i < 5; ++i) {
    if (row.slots[i] == nullptr) {
      EXPECT_EQ(slots[i], nullptr) << "slot " << i;
    } else {
      // Compared as text, because the row's "untouched" is a separate literal that need not share
      // the marker's address.
      EXPECT_STREQ(slots[i], row.slots[i]) << "slot " << i;
    }
  }
}

// The result is the total, not the number stored: capacity 2 stores "one" and "two" but returns 3.
// In match_without_argument, slot 0 is the argument itself and slot 1 the terminator, and the
// result of 1 tells them apart.
const collect_case collect_cases[] = {
    {"room_to_spare", P, 5, 3, {"one", "two", "three", nullptr, "untouched"}},
    {"exact_fit_writes_no_null", P, 3, 3, {"one", "two", "three", "untouched", "untouched"}},
    {"truncated", P, 2, 3, {"one", "two", "untouched", "untouched", "untouched"}},
    {"zero_capacity", P, 0, 3, {"untouched", "untouched", "untouched", "untouched", "untouched"}},
    {"negative_capacity",
     P,
     -1,
     3,
     {"untouched", "untouched", "untouched", "untouched", "untouched"}},
    {"absent", Z, 4, 0, {nullptr, "untouched", "untouched", "untouched", "untouched"}},
    {"match_without_argument", Q, 2, 1, {nullptr, nullptr, "untouched", "untouched", "untouched"}},
    {"one_match_exact_fit", R, 1, 1, {"red", "untouched", "untouched", "untouched", "untouched"}},
};
INSTANTIATE_TEST_SUITE_P(ListL, CollectOptionArgsTest, testing::ValuesIn(collect_cases),
                         [](const auto &row) { return std::string(row.param.name); });

TEST_F(QueriesTest, CollectOnEmptyOrNullListStoresTheTerminator) {
  EXPECT_EQ(collect_option_args(empty, P, slots, 1), 0);
  EXPECT_EQ(slots[0], nullptr);
  // Marked again, since the first call has already put a null here and would hide a missing write
  // by the second.
  slots[0] = untouched;
  EXPECT_EQ(collect_option_args(nullptr, P, slots, 1), 0);
  EXPECT_EQ(slots[0], nullptr);
  // With capacity 0 no slot is written, not even the terminator, so a null array is allowed.
  EXPECT_EQ(collect_option_args(nullptr, P, nullptr, 0), 0);
}

TEST(FreeOptionMatches, ReleasesTheBlockButNotTheTexts) {
  char one[] = "one";
  // The list must come from malloc, because free_option_matches() hands it to free.
  auto *list = static_cast<option_match *>(std::malloc(2 * sizeof(option_match)));
  list[0] = {'P', one};
  list[1].id = 0;
  const char *kept = nth_option_arg(list, 'P', 0);
  free_option_matches(list);
  // The text lies in the local array, not in the freed block, so the pointer obtained earlier is
  // still valid.
  EXPECT_STREQ(kept, "one");
  free_option_matches(nullptr);
}

} // namespace
