// SPDX-License-Identifier: Apache-2.0
// The tool's units keep to their floors: a unit uses only units on its own floor or
// below, and no units use each other, however long the way round.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

// From the bottom up; main.cpp, at the top, lies in the tool's folder itself.
constexpr std::array<std::string_view, 8> floors = {"basics", "device",     "media",    "files",
                                                    "record", "write_back", "programs", ""};

// A unit is a header with its source and its tests: "media/raw_flash".
using unit_uses = std::map<std::string, std::set<std::string>>;

std::optional<std::size_t> floor_of(const std::string &unit) {
  const std::size_t slash = unit.rfind('/');
  const std::string_view folder =
      slash == std::string::npos ? std::string_view() : std::string_view(unit).substr(0, slash);
  const auto found = std::find(floors.begin(), floors.end(), folder);
  if (found == floors.end()) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(found - floors.begin());
}

std::string unit_of(const fs::path &file, const fs::path &tool) {
  std::string unit = fs::relative(file, tool).replace_extension().generic_string();
  constexpr std::string_view test_suffix = "_test";
  if (unit.ends_with(test_suffix)) {
    unit.resize(unit.size() - test_suffix.size());
  }
  return unit;
}

// What each unit under `tool` includes of the tool.
unit_uses uses_in(const fs::path &tool) {
  static const std::regex include(R"(^#include "tool/([^"]+)\.h")");
  unit_uses uses;
  for (const fs::directory_entry &entry : fs::recursive_directory_iterator(tool)) {
    const fs::path &file = entry.path();
    if (!entry.is_regular_file() || (file.extension() != ".h" && file.extension() != ".cpp")) {
      continue;
    }
    const std::string unit = unit_of(file, tool);
    std::set<std::string> &used = uses[unit];
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      std::smatch match;
      if (std::regex_search(line, match, include) && match[1] != unit) {
        used.insert(match[1]);
      }
    }
  }
  return uses;
}

std::vector<std::string> floor_faults(const unit_uses &uses) {
  std::vector<std::string> faults;
  for (const auto &[unit, used] : uses) {
    const std::optional<std::size_t> floor = floor_of(unit);
    if (!floor) {
      faults.push_back(unit + ": lies on no floor");
      continue;
    }
    for (const std::string &other : used) {
      const std::optional<std::size_t> other_floor = floor_of(other);
      if (!other_floor || *other_floor > *floor) {
        faults.push_back(unit + ": uses " + other + ", which lies above it");
      }
    }
  }
  return faults;
}

// The first way round from a unit back to itself, as "a -> b -> a"; none where there is
// none.
std::optional<std::string> first_cycle(const unit_uses &uses) {
  std::set<std::string> done;
  std::vector<std::string> path;
  std::optional<std::string> found;
  const auto visit = [&](const auto &self, const std::string &unit) -> void {
    if (found || done.contains(unit)) {
      return;
    }
    const auto on_path = std::find(path.begin(), path.end(), unit);
    if (on_path != path.end()) {
      std::string shown;
      for (auto step = on_path; step != path.end(); ++step) {
        shown += *step + " -> ";
      }
      found = shown + unit;
      return;
    }
    path.push_back(unit);
    if (const auto used = uses.find(unit); used != uses.end()) {
      for (const std::string &other : used->second) {
        self(self, other);
      }
    }
    path.pop_back();
    done.insert(unit);
  };
  for (const auto &entry : uses) {
    visit(visit, entry.first);
  }
  return found;
}

std::string joined(const std::vector<std::string> &lines) {
  std::ostringstream text;
  for (const std::string &line : lines) {
    text << line << '\n';
  }
  return text.str();
}

TEST(ToolLayersTest, EveryUnitUsesOnlyItsFloorAndThoseBelow) {
  const unit_uses uses = uses_in(VERSTAMP_TOOL_SOURCE_DIR);
  ASSERT_TRUE(uses.contains("programs/stamping"))
      << "no tool sources at " << VERSTAMP_TOOL_SOURCE_DIR;
  EXPECT_EQ(joined(floor_faults(uses)), "");
}

TEST(ToolLayersTest, NoUnitsUseEachOther) {
  EXPECT_EQ(first_cycle(uses_in(VERSTAMP_TOOL_SOURCE_DIR)), std::nullopt);
}

// The checks themselves, on small trees of their own.
struct planted_tree_case {
  const char *name;
  std::vector<std::pair<const char *, const char *>> files; // path, what it includes
  std::string floor_faults;
  std::optional<std::string> cycle;
};

void PrintTo(const planted_tree_case &row, std::ostream *out) {
  *out << row.name;
}

class PlantedTreeTest : public testing::TestWithParam<planted_tree_case> {};

TEST_P(PlantedTreeTest, TellsWhatBreaksTheFloors) {
  const fs::path tool = fs::path(testing::TempDir()) / "layers" / GetParam().name;
  fs::remove_all(tool);
  for (const auto &[path, included] : GetParam().files) {
    fs::create_directories((tool / path).parent_path());
    std::ofstream(tool / path) << "// a unit\n#include \"tool/" << included << "\"\n";
  }
  const unit_uses uses = uses_in(tool);
  EXPECT_EQ(joined(floor_faults(uses)), GetParam().floor_faults);
  EXPECT_EQ(first_cycle(uses), GetParam().cycle);
  fs::remove_all(tool);
}

const planted_tree_case planted_tree_cases[] = {
    {"downward",
     {{"basics/a.h", "basics/b.h"}, {"media/c.cpp", "basics/a.h"}, {"main.cpp", "media/c.h"}},
     "",
     std::nullopt},
    {"upward",
     {{"device/d.cpp", "files/e.h"}, {"files/e.h", "basics/a.h"}},
     "device/d: uses files/e, which lies above it\n",
     std::nullopt},
    {"on_no_floor", {{"extra/x.cpp", "basics/a.h"}}, "extra/x: lies on no floor\n", std::nullopt},
    {"siblings_in_a_ring",
     {{"media/a.cpp", "media/b.h"}, {"media/b.cpp", "media/c.h"}, {"media/c.h", "media/a.h"}},
     "",
     "media/a -> media/b -> media/c -> media/a"},
};
INSTANTIATE_TEST_SUITE_P(Trees, PlantedTreeTest, testing::ValuesIn(planted_tree_cases),
                         [](const auto &row) { return std::string(row.param.name); });

} // namespace
