// SPDX-License-Identifier: Apache-2.0
// Files that a 32-bit build gets wrong without 64-bit offsets and times: an image past
// 4 GiB, and files dated after January 2038. Run natively and under every emulator.
#include "tests/tool_runner.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string version = "5.0.0-big";
constexpr std::uint64_t gib = std::uint64_t{1} << 30;

// A sparse image of 5 GiB and a few bytes: data at its start (with the field), across
// the 2 GiB mark and across the 4 GiB mark, holes everywhere else.
struct large_sparse_image {
  struct region {
    std::uint64_t offset;
    std::string bytes;
  };
  static constexpr std::uint64_t size = 5 * gib + 13;
  std::vector<region> regions;

  large_sparse_image() {
    const std::string data = device_pattern(256 << 10);
    regions = {{0, stamped(data, "OLD-VERSION-XYZ")},
               {2 * gib - (64 << 10), data},
               {4 * gib - (64 << 10), data}};
  }
  std::uint64_t data_bytes() const {
    std::uint64_t total = 0;
    for (const region &r : regions) {
      total += r.bytes.size();
    }
    return total;
  }
  // What the image holds at [offset, offset + length): zeros outside the regions.
  std::string bytes_at(std::uint64_t offset, std::size_t length) const {
    std::string bytes(length, '\0');
    for (const region &r : regions) {
      const std::uint64_t from = std::max(offset, r.offset);
      const std::uint64_t to = std::min(offset + length, r.offset + r.bytes.size());
      for (std::uint64_t at = from; at < to; ++at) {
        bytes[static_cast<std::size_t>(at - offset)] =
            r.bytes[static_cast<std::size_t>(at - r.offset)];
      }
    }
    return bytes;
  }
  void write_to(const fs::path &path) const {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    for (const region &r : regions) {
      ASSERT_EQ(pwrite(fd, r.bytes.data(), r.bytes.size(), static_cast<off_t>(r.offset)),
                static_cast<ssize_t>(r.bytes.size()));
    }
    ASSERT_EQ(close(fd), 0);
  }
};

// Compares the file with `image`, stamped with `stamp` unless it is empty, without reading
// its holes: every data extent is read and compared, and a hole reads as zeros, which is
// what the image holds outside its regions wherever the file has a hole.
void expect_file_holds(const fs::path &path, large_sparse_image image, const std::string &stamp) {
  if (!stamp.empty()) {
    image.regions[0].bytes = stamped(image.regions[0].bytes, stamp);
  }
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  struct stat status {};
  ASSERT_EQ(fstat(fd, &status), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(status.st_size), large_sparse_image::size) << path;
  EXPECT_LE(static_cast<std::uint64_t>(status.st_blocks) * 512, image.data_bytes() + (1 << 20))
      << path << " lost its holes";
  std::uint64_t extents_bytes = 0;
  for (off_t data = lseek(fd, 0, SEEK_DATA); data >= 0; data = lseek(fd, data, SEEK_DATA)) {
    const off_t hole = lseek(fd, data, SEEK_HOLE);
    ASSERT_GT(hole, data);
    const auto length = static_cast<std::size_t>(hole - data);
    std::string bytes(length, '\0');
    ASSERT_EQ(pread(fd, bytes.data(), length, data), static_cast<ssize_t>(length));
    EXPECT_TRUE(bytes == image.bytes_at(static_cast<std::uint64_t>(data), length))
        << path << " differs in the extent at " << data;
    extents_bytes += length;
    data = hole;
  }
  EXPECT_GE(extents_bytes, image.data_bytes()) << path;
  close(fd);
}

TEST(LargeFileTest, SparseImagePastFourGibIsStampedExactlyWithItsHoles) {
  scratch_directory directory;
  const large_sparse_image image;
  image.write_to(directory.path() / "image");
  const run_result result = run_tool(directory.path(), {"-d", "image", "-s", version});
  EXPECT_EQ(result.err, announced("image", version));
  EXPECT_EQ(result.status, 0);
  expect_file_holds(directory.path() / "image", image, version);
  expect_file_holds(directory.path() / "misc_backup", image, "");
}

// 2040-01-01T00:00:00Z, past the last second that a 32-bit time_t holds.
constexpr time_t in_2040 = 2208988800;

void date(const fs::path &path, time_t when) {
  const timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(LargeFileTest, FilesDatedPast2038AreStampedAndReplaced) {
  scratch_directory directory;
  const fs::path dir = directory.path();
  const std::string former = device_pattern(64 << 10);
  write_bytes(dir / "image", former);
  write_bytes(dir / "misc_backup", "an earlier run's backup");
  date(dir / "image", in_2040);
  date(dir / "misc_backup", in_2040);
  const run_result result = run_tool(dir, {"-d", "image", "-s", version});
  EXPECT_EQ(result.err, announced("image", version));
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(read_bytes(dir / "image") == stamped(former, version));
  EXPECT_TRUE(read_bytes(dir / "misc_backup") == former);
}

} // namespace
