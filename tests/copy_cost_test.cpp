// SPDX-License-Identifier: Apache-2.0
// What a run costs: holes stay holes in the image and its backup on real file systems,
// and the write-back writes the field's block and nothing more.
#include "tests/tool_runner.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string version = "1.2.3.4";

// A sparse image: data at its start (with the field), in its middle and near its end,
// holes between, and a trailing hole that only its length shows.
struct sparse_image {
  static constexpr std::uint64_t size = (24 << 20) + 7;
  static constexpr std::uint64_t data_bytes = (1 << 20) + (1 << 20) + (64 << 10);
  std::string bytes = std::string(size, '\0');

  sparse_image() {
    const std::string data = device_pattern(1 << 20);
    bytes.replace(0, data.size(), stamped(data, "OLD-VERSION-XYZ"));
    bytes.replace(12 << 20, data.size(), data);
    bytes.replace(20 << 20, 64 << 10, data.substr(0, 64 << 10));
  }
  // Writes only the data, so the file has holes wherever the bytes are.
  void write_to(const fs::path &path) const {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    for (const std::uint64_t at : {std::uint64_t{0}, std::uint64_t{12 << 20}}) {
      ASSERT_EQ(pwrite(fd, bytes.data() + at, 1 << 20, static_cast<off_t>(at)), 1 << 20);
    }
    ASSERT_EQ(pwrite(fd, bytes.data() + (20 << 20), 64 << 10, 20 << 20), 64 << 10);
    ASSERT_EQ(close(fd), 0);
  }
};

struct file_system_case {
  const char *name;
  const char *mkfs;
  const char *image_size;
};

void PrintTo(const file_system_case &row, std::ostream *out) {
  *out << row.name;
}

class FileSystemTest : public testing::TestWithParam<file_system_case> {};

// The file system lives only in the tool's mount namespace; the script copies the
// results out (keeping holes) and reports the blocks that each file takes.
TEST_P(FileSystemTest, ImageAndBackupAreExactAndKeepTheirHoles) {
  const file_system_case &row = GetParam();
  if (const std::string missing = missing_loop_devices(); !missing.empty()) {
    GTEST_SKIP() << missing << " to mount " << row.name;
  }
  if (const std::string missing = missing_private_mounts(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  if (system((std::string("command -v ") + row.mkfs + " >/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "no " << row.mkfs << " on this machine";
  }
  scratch_directory directory;
  const fs::path dir = directory.path();
  const sparse_image image;
  image.write_to(dir / "former");
  const std::string script = R"(
    store=$0 mkfs=$1 size=$2
    shift 2
    truncate -s "$size" "$store/fs.img" && $mkfs -q "$store/fs.img" || exit 90
    mkdir "$store/mnt" && mount -o loop "$store/fs.img" "$store/mnt" || exit 91
    cp --sparse=always "$store/former" "$store/mnt/image" && cd "$store/mnt" || exit 92
    "$@" -d image -s 1.2.3.4
    status=$?
    stat -c %b image misc_backup > "$store/blocks"
    cp --sparse=always image "$store/image_after"
    cp --sparse=always misc_backup "$store/backup_after"
    cd / && umount "$store/mnt"
    exit $status
  )";
  const run_result result = run_tool(dir, {},
                                     {"unshare", "-m", "--propagation", "private", "sh", "-c",
                                      script, dir.string(), row.mkfs, row.image_size});
  EXPECT_EQ(result.err, announced("image", version));
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(read_bytes(dir / "image_after") == stamped(image.bytes, version));
  EXPECT_TRUE(read_bytes(dir / "backup_after") == image.bytes);
  std::istringstream blocks(read_bytes(dir / "blocks"));
  std::uint64_t image_blocks = 0;
  std::uint64_t backup_blocks = 0;
  ASSERT_TRUE(blocks >> image_blocks >> backup_blocks);
  const std::uint64_t allowed = sparse_image::data_bytes + (1 << 20);
  EXPECT_LE(image_blocks * 512, allowed) << "the image lost its holes";
  EXPECT_LE(backup_blocks * 512, allowed) << "the backup did not keep the holes";
}

const file_system_case file_system_cases[] = {
    {"ext4", "mkfs.ext4", "256m"},
    {"xfs", "mkfs.xfs", "512m"},
};
INSTANTIATE_TEST_SUITE_P(Mounted, FileSystemTest, testing::ValuesIn(file_system_cases),
                         [](const auto &row) { return std::string(row.param.name); });

// Sums the bytes that the traced system calls wrote into `target` (named as strace -y
// names descriptors). Any other call that changes `target` counts as a whole device.
std::uint64_t bytes_written_to(const std::string &trace, const std::string &target) {
  static const std::regex call(R"(^(?:\d+ +)?(\w+)\((.*)\) += (-?\d+))");
  const std::string marker = "<" + target + ">";
  std::uint64_t total = 0;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (!std::regex_search(line, match, call)) {
      continue;
    }
    const std::string name = match[1];
    // The descriptor written: the first argument, or the third for the two-file calls.
    std::vector<std::string> args;
    std::istringstream words(match[2].str());
    for (std::string word; std::getline(words, word, ',');) {
      args.push_back(word);
    }
    const std::size_t out = name == "copy_file_range" || name == "splice" ? 2 : 0;
    if (args.size() <= out || args[out].find(marker) == std::string::npos) {
      continue;
    }
    const long long result = std::stoll(match[3]);
    if (name == "ftruncate" || name == "fallocate") {
      total += std::uint64_t{1} << 40;
    } else if (result > 0) {
      total += static_cast<std::uint64_t>(result);
    }
  }
  return total;
}

struct write_back_case {
  const char *name;
  bool loop_device;
};

void PrintTo(const write_back_case &row, std::ostream *out) {
  *out << row.name;
}

class WriteBackCostTest : public testing::TestWithParam<write_back_case> {};

TEST_P(WriteBackCostTest, WritesOneBlockToTheDevice) {
  const write_back_case &row = GetParam();
  if (system("command -v strace >/dev/null") != 0) {
    GTEST_SKIP() << "no strace on this machine to watch the system calls";
  }
  if (const std::string missing = missing_loop_devices(); row.loop_device && !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  scratch_directory directory;
  const fs::path dir = directory.path();
  const std::string former = device_pattern(4 << 20);
  write_bytes(dir / "image", former);
  std::optional<loop_device> loop;
  std::string device = (dir / "image").string();
  if (row.loop_device) {
    loop.emplace(dir / "image", false);
    device = loop->path();
  }
  const run_result result =
      run_tool(dir, {"-d", device, "-s", version},
               under_strace({"-f", "-y", "-s", "0", "-o", (dir / "trace").string(), "-e",
                             "trace=write,pwrite64,writev,pwritev,pwritev2,sendfile,"
                             "copy_file_range,splice,ftruncate,fallocate"}));
  loop.reset();
  EXPECT_EQ(result.err, announced(device, version));
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(read_bytes(dir / "image") == stamped(former, version));
  EXPECT_TRUE(read_bytes(dir / "misc_backup") == former);
  const std::string trace = read_bytes(dir / "trace");
  EXPECT_EQ(bytes_written_to(trace, device), 4096u) << trace;
}

const write_back_case write_back_cases[] = {{"image_file", false}, {"loop_device", true}};
INSTANTIATE_TEST_SUITE_P(Devices, WriteBackCostTest, testing::ValuesIn(write_back_cases),
                         [](const auto &row) { return std::string(row.param.name); });

} // namespace
