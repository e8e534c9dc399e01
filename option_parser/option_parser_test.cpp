// SPDX-License-Identifier: Apache-2.0
#include "option_parser/option_parser.h"
#include "option_parser/parse_core.h"
#include "option_parser/test_tables.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using option_parser::find_options;

// A list without names is still an array that holds its null end; the null long_names pointer
// appears just in the end entries.
constexpr const char *no_names[] = {nullptr};
// "al" and "alp" begin both names, while "alph" begins only the first.
constexpr const char *alpha_alps[] = {"alpha", "alps", nullptr};
// "verb" is a full name of its own and also the start of "verbose" and "verbatim", so one typed
// word can be an exact hit and an abbreviation at once. The next tables vary the order in which
// those hits come.
constexpr const char *verbose[] = {"verbose", nullptr};
constexpr const char *verbatim[] = {"verbatim", nullptr};
constexpr const char *verb[] = {"verb", nullptr};
constexpr const char *include[] = {"include", nullptr};
constexpr const char *first_names[] = {"first", nullptr};
constexpr const char *second_names[] = {"second", nullptr};
constexpr const char *output[] = {"output", nullptr};
constexpr const char *file_names[] = {"file", nullptr};

// One entry with two long names that a short prefix abbreviates both.
constexpr option_spec two_names[] = {{'a', 0, "a", alpha_alps}, {0, 0, nullptr, nullptr}};
// An abbreviation hit before an exact one, and the reverse.
constexpr option_spec abbreviation_then_exact[] = {
    {'L', 0, "", verbose}, {'E', 0, "", verb}, {0, 0, nullptr, nullptr}};
// "--verb" must choose E here as well, so an exact hit may not be undone by an abbreviation found
// after it.
constexpr option_spec exact_then_abbreviation[] = {
    {'E', 0, "", verb}, {'L', 0, "", verbose}, {0, 0, nullptr, nullptr}};
// Two abbreviation hits before an exact one.
constexpr option_spec two_abbreviations_then_exact[] = {
    {'L', 0, "", verbose}, {'T', 0, "", verbatim}, {'E', 0, "", verb}, {0, 0, nullptr, nullptr}};
// The ids are printable characters because describe() writes them out as text.
constexpr option_spec repeatable[] = {{'I', OPTION_REPEATABLE | OPTION_TAKES_ARG, "I", include},
                                      {'q', OPTION_REPEATABLE, "q", no_names},
                                      {0, 0, nullptr, nullptr}};
// The letter b belongs to both entries; the first one wins.
constexpr option_spec shared_letter[] = {
    {'x', 0, "ab", first_names}, {'y', 0, "bc", second_names}, {0, 0, nullptr, nullptr}};
// With just the end entry, each option is unknown, but operands still pass through.
constexpr option_spec empty_table[] = {{0, 0, nullptr, nullptr}};
// With a single long name in the table, even an empty typed name is unambiguous: "--=x" selects
// this option with the argument "x".
constexpr option_spec single_long[] = {{'o', OPTION_TAKES_ARG, "o", output},
                                       {0, 0, nullptr, nullptr}};
// An entry without long names must not hide the long names after it.
constexpr option_spec nameless_first[] = {
    {'e', 0, "e", no_names}, {'f', 0, "f", file_names}, {0, 0, nullptr, nullptr}};

// A mutable argument vector with argv[0] = "prog", as a program receives it.
class arg_vector {
public:
  // All words are stored before the first pointer is taken, because growing storage_ could move
  // them. A copy of the object would still point into the first one's words, so it is used in
  // place.
  explicit arg_vector(const std::vector<std::string> &words) : storage_{"prog"} {
    storage_.insert(storage_.end(), words.begin(), words.end());
    for (std::string &word : storage_) {
      pointers_.push_back(word.data());
    }
    pointers_.push_back(nullptr);
  }
  char **argv() { return pointers_.data(); }
  // Counts "prog" and the words, but not the null slot in pointers_.
  int argc() const { return static_cast<int>(storage_.size()); }
  // The end of a word counts as inside it, because an empty value points at the terminating NUL:
  // for "--device=", nine characters long, the argument is data() + 9.
  bool points_into_words(const char *text) const {
    for (const std::string &word : storage_) {
      if (text >= word.data() && text <= word.data() + word.size()) {
        return true;
      }
    }
    return false;
  }

private:
  std::vector<std::string> storage_;
  std::vector<char *> pointers_;
};

std::string error_text(const option_parser::parse_error &error) {
  char *text = nullptr;
  std::size_t size = 0;
  std::FILE *stream = open_memstream(&text, &size);
  option_parser::report_parse_error(stream, "prog", error);
  // The stream must be closed before text and size are read, since open_memstream brings them up
  // to date on a flush or close. The buffer then belongs to the caller, hence the free below.
  std::fclose(stream);
  std::string result(text, size);
  std::free(text);
  return result;
}

// Describes what a parse yields: "h d[XYZ] | [one] [-]" (matches, then operands), or
// the error message.
std::string describe(const option_spec *table, const std::vector<std::string> &words) {
  // The matches point into these words, so the vector has to outlive the last use of
  // outcome.matches.
  arg_vector vector(words);
  int argc = vector.argc();
  const option_parser::parse_outcome outcome = find_options(&argc, vector.argv(), table);
  // A null list marks an error, and there is then nothing to free.
  if (outcome.matches == nullptr) {
    return error_text(outcome.error);
  }
  std::string text;
  std::size_t count = 0;
  // The end entry is not counted. For "-hdXYZ" the loop sees h without an argument and d with
  // "XYZ", and builds "h d[XYZ] ".
  for (const option_match *match = outcome.matches; match->id != 0; ++match, ++count) {
    text += static_cast<char>(match->id);
    if (match->arg != nullptr) {
      // The parser must hand out pointers into argv rather than copies; a copy would be a second
      // block that free_option_matches() does not release.
      EXPECT_TRUE(vector.points_into_words(match->arg)) << "arg is a copy: " << match->arg;
      text += std::string("[") + match->arg + "]";
    }
    // The space follows each match, so a line without matches gives "|" and a single h gives "h
    // |".
    text += ' ';
  }
  // Strictly less, because the capacity includes the end entry: two matches need a capacity of at
  // least three.
  EXPECT_LT(count, outcome.capacity) << "more matches than the sizing pass counted";
  text += '|';
  // argc has been rewritten by now to one plus the operands, so this loop shows just what the
  // parser moved to the front.
  for (int i = 1; i < argc; ++i) {
    text += std::string(" [") + vector.argv()[i] + "]";
  }
  EXPECT_EQ(vector.argv()[argc], nullptr) << "the vector must end after the operands";
  // Freed last, since the loop above reads the list; the early return for an error has no list to
  // release.
  free_option_matches(outcome.matches);
  return text;
}

// The expected text is either a describe() line or a whole error message with its newline, so one
// test body serves both outcomes.
struct parse_case {
  const char *name;
  const option_spec *table;
  std::vector<std::string> words;
  std::string expected;
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const parse_case &row, std::ostream *out) {
  *out << row.name;
}

class ParseTest : public testing::TestWithParam<parse_case> {};

TEST_P(ParseTest, YieldsMatchesAndOperandsOrTheError) {
  const parse_case &row = GetParam();
  EXPECT_EQ(describe(row.table, row.words), row.expected);
}

using namespace test_tables;

// Names are case-sensitive: "--H" can only begin "HELP", and "--Help" begins neither spelling. A
// lone "-" or an empty word may serve as an argument, but "-x" and "--" may not. In the row
// repeat_before_missing_arg both errors apply to "--device", and the repetition is the one
// reported.
const parse_case tool_cases[] = {
    {"nothing", tool, {}, "|"},
    {"operands_keep_order",
     tool,
     {"one", "-", "two", "-h", "three"},
     "h | [one] [-] [two] [three]"},
    {"empty_word_is_operand", tool, {""}, "| []"},
    {"end_marker", tool, {"a", "--", "-h", "--help", "b"}, "| [a] [-h] [--help] [b]"},
    {"end_marker_alone", tool, {"--"}, "|"},
    {"second_end_marker_is_operand", tool, {"--", "--"}, "| [--]"},
    {"cluster", tool, {"-hv"}, "h v |"},
    {"question_mark", tool, {"-?"}, "h |"},
    {"cluster_attached_arg", tool, {"-hdXYZ"}, "h d[XYZ] |"},
    {"cluster_next_word_arg", tool, {"-hd", "DEV"}, "h d[DEV] |"},
    {"letter_swallows_equals", tool, {"-d=foo"}, "d[=foo] |"},
    {"letter_swallows_letters", tool, {"-dxyz"}, "d[xyz] |"},
    {"dash_is_argument", tool, {"-d", "-"}, "d[-] |"},
    {"empty_word_is_argument", tool, {"-d", ""}, "d[] |"},
    {"long_empty_value", tool, {"--device="}, "d[] |"},
    {"long_dash_value", tool, {"--device=-x"}, "d[-x] |"},
    {"long_value_with_equals", tool, {"--device=a=b"}, "d[a=b] |"},
    {"long_next_word", tool, {"--dev", "/dev/sda", "x"}, "d[/dev/sda] | [x]"},
    {"abbreviation_upper", tool, {"--H"}, "h |"},
    {"all_forms", tool, {"--he", "--ver", "--set=1.2.3.4.5", "-d", "d"}, "h v s[1.2.3.4.5] d[d] |"},
    {"short_then_long_arg", tool, {"-s", "abc", "--device", "x"}, "s[abc] d[x] |"},
    {"missing_short_arg_at_end", tool, {"-d"}, "prog: -d: option requires an option argument\n"},
    {"option_as_short_arg", tool, {"-d", "-x"}, "prog: -d: option requires an option argument\n"},
    {"end_marker_as_short_arg",
     tool,
     {"-d", "--"},
     "prog: -d: option requires an option argument\n"},
    {"missing_long_arg", tool, {"--dev"}, "prog: --dev: option requires an option argument\n"},
    {"option_as_long_arg",
     tool,
     {"--device", "--x"},
     "prog: --device: option requires an option argument\n"},
    {"help_with_empty_value",
     tool,
     {"--help="},
     "prog: --help: option may not take an option argument\n"},
    {"abbreviation_with_value",
     tool,
     {"--he=yes"},
     "prog: --he: option may not take an option argument\n"},
    {"wrong_case", tool, {"--Help"}, "prog: --Help: unknown option\n"},
    {"unknown_long_cut_at_equals", tool, {"--nope=3"}, "prog: --nope: unknown option\n"},
    {"empty_name_is_ambiguous", tool, {"--=x"}, "prog: --: abbreviated option is ambiguous\n"},
    {"repeat_in_cluster",
     tool,
     {"-hh"},
     "prog: -h: option may not be repeated (in any long or short form)\n"},
    {"repeat_other_letter",
     tool,
     {"-h?"},
     "prog: -?: option may not be repeated (in any long or short form)\n"},
    {"repeat_long_then_short",
     tool,
     {"--help", "-h"},
     "prog: -h: option may not be repeated (in any long or short form)\n"},
    {"repeat_short_then_long",
     tool,
     {"-v", "--vers"},
     "prog: --vers: option may not be repeated (in any long or short form)\n"},
    {"repeat_before_missing_arg",
     tool,
     {"-d", "a", "--device"},
     "prog: --device: option may not be repeated (in any long or short form)\n"},
    {"unknown_after_known", tool, {"-hx"}, "prog: -x: unknown option\n"},
    {"first_error_wins", tool, {"-x", "--nope"}, "prog: -x: unknown option\n"},
};
// The row's name becomes part of the test's name, so it must be unique in its table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(ToolTable, ParseTest, testing::ValuesIn(tool_cases),
                         [](const auto &row) { return std::string(row.param.name); });

// Two hits are ambiguous even within one entry, as "--alp" shows. Two abbreviations ahead of an
// exact name also count as ambiguous, although one abbreviation does not. In the shared_letter row
// "-b" must go to x: if it went to y, "-c" would then be a repetition of y and fail.
const parse_case other_table_cases[] = {
    {"one_entry_two_abbreviations",
     two_names,
     {"--al"},
     "prog: --al: abbreviated option is ambiguous\n"},
    {"one_entry_one_abbreviation",
     two_names,
     {"--alp"},
     "prog: --alp: abbreviated option is ambiguous\n"},
    {"one_entry_unique_prefix", two_names, {"--alph"}, "a |"},
    {"exact_after_abbreviation_wins", abbreviation_then_exact, {"--verb"}, "E |"},
    {"exact_before_abbreviation_wins", exact_then_abbreviation, {"--verb"}, "E |"},
    {"abbreviation_alone", abbreviation_then_exact, {"--verbo"}, "L |"},
    {"two_abbreviations_before_exact",
     two_abbreviations_then_exact,
     {"--verb"},
     "prog: --verb: abbreviated option is ambiguous\n"},
    {"repeatable_with_args",
     repeatable,
     {"-Ia", "--include", "b", "x", "-I", "c", "--inc=d"},
     "I[a] I[b] I[c] I[d] | [x]"},
    {"repeatable_in_cluster", repeatable, {"-qqIz", "-q"}, "q q I[z] q |"},
    {"letter_held_by_two_entries", shared_letter, {"-b", "-c"}, "x y |"},
    {"empty_table_short", empty_table, {"-a"}, "prog: -a: unknown option\n"},
    {"empty_table_long", empty_table, {"--a"}, "prog: --a: unknown option\n"},
    {"empty_table_operands", empty_table, {"a", "-"}, "| [a] [-]"},
    {"empty_name_selects_single_long", single_long, {"--=x"}, "o[x] |"},
    {"nameless_entry_is_passed_over", nameless_first, {"--fi", "-e"}, "f e |"},
};
// A separate prefix keeps these tests apart from the ToolTable ones, which run through the same
// ParseTest body.
INSTANTIATE_TEST_SUITE_P(OtherTables, ParseTest, testing::ValuesIn(other_table_cases),
                         [](const auto &row) { return std::string(row.param.name); });

TEST(ParseCount, IsOnePlusTheOperands) {
  // Five words and "prog" go in; -h, -d and the argument "dev" are taken out, which leaves "prog",
  // "a" and "b", so argc becomes 3.
  arg_vector vector({"a", "-h", "b", "-d", "dev"});
  int argc = 99; // the value passed in is never read
  option_match *matches = parse_options(&argc, vector.argv(), tool);
  EXPECT_EQ(argc, 3);
  EXPECT_STREQ(vector.argv()[0], "prog");
  free_option_matches(matches);
}

// execve allows a vector with no words at all. The vector here has exactly one slot, so
// the sanitizers catch any read or write past it.
TEST(ParseCount, EmptyVectorIsAnEmptyCommandLine) {
  auto **argv = static_cast<char **>(std::malloc(sizeof(char *)));
  ASSERT_NE(argv, nullptr);
  argv[0] = nullptr;
  int argc = 99;
  option_match *matches = parse_options(&argc, argv, tool);
  // Zero rather than one, because there is no program name to count.
  EXPECT_EQ(argc, 0);
  // The list is a real block even here, so callers can walk it and must free it as usual.
  EXPECT_EQ(matches[0].id, 0);
  EXPECT_EQ(argv[0], nullptr);
  free_option_matches(matches);
  std::free(argv);
}

// The header keeps C++ callers' exact types while C callers get the same names.
static_assert(std::is_same_v<decltype(option_spec::id), std::int32_t>);
static_assert(std::is_same_v<decltype(option_match::arg), const char *>);
// The constant is const because it is constexpr; a plain enumerator would have the enumeration's
// own type and fail this check.
static_assert(std::is_same_v<decltype(OPTION_REPEATABLE), const std::int32_t>);
static_assert(OPTION_REPEATABLE == 1 && OPTION_TAKES_ARG == 2);
// Comparing the function pointer's type pins the return type and both parameters at compile time,
// without a call.
static_assert(
    std::is_same_v<decltype(&count_option), std::int32_t (*)(const option_match *, std::int32_t)>);

TEST(SizingPass, CountsWhatTheParsingPassMayStore) {
  // 1 end entry + 1 long + 4 letters of a cluster + 1 for an argument-taking letter;
  // an unknown first letter and everything after "--" count nothing.
  arg_vector vector({"--help", "-hv?x", "op", "-dfoo", "-z", "--", "-h"});
  // An upper bound is enough for sizing. The parsing pass would reject "-hv?x", since "?" repeats
  // h, yet all four letters are counted here; "op" adds nothing, and "-dfoo" adds one because d
  // swallows the rest.
  EXPECT_EQ(option_parser::count_needed_matches(vector.argv(), tool), 7u);
}

} // namespace
