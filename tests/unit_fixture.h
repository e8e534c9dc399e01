// SPDX-License-Identifier: Apache-2.0
// What the tool's unit tests share: bytes to write, and a scratch directory to write them in.
#ifndef TESTS_UNIT_FIXTURE_H
#define TESTS_UNIT_FIXTURE_H

#include "tool/basics/unique_fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace unit_fixture {

namespace fs = std::filesystem;

inline std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>(i * 7 + 3);
  }
  return bytes;
}

inline std::string stamped(std::string bytes, const std::string &field) {
  for (std::size_t i = 0; i < field.size() && 160 + i < bytes.size(); ++i) {
    bytes[160 + i] = field[i];
  }
  return bytes;
}

inline const std::string field_text("1.2.3-rc\0\0\0\0\0\0\0", 15);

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

} // namespace unit_fixture

#endif
