// SPDX-License-Identifier: Apache-2.0
#include "tests/unit_fixture.h"
#include "tool/files/backup_seal.h"
#include "tool/files/station_key.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace unit_fixture;

constexpr std::size_t chunk = sealed_digest::chunk_size;
const seal_key key = {1, 2, 3};

// The digest of `bytes` told in pieces of `piece` bytes, runs of zeros told as holes where
// `holes` says.
sealed_digest::chain told_in_pieces(const std::string &bytes, std::size_t piece, bool holes) {
  sealed_digest digest(key);
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    const std::string_view part = std::string_view(bytes).substr(at, piece);
    if (holes && part.find_first_not_of('\0') == std::string_view::npos) {
      digest.add_zeros(part.size());
    } else {
      digest.add(part);
    }
  }
  return digest.value();
}

// Whoever tells the bytes, and however: a hole, zeros written out, any pieces, give one
// digest, so that the stamp's copy and the restore's reading of it agree.
TEST(SealedDigestTest, SameBytesGiveOneDigestHoweverTheyAreTold) {
  std::string bytes = pattern(5 * chunk + 1234);
  std::fill_n(bytes.begin() + chunk, 2 * chunk, '\0'); // two chunks of zeros
  std::fill_n(bytes.end() - 1234, 1234, '\0');         // and a short last one
  const sealed_digest::chain whole = told_in_pieces(bytes, bytes.size(), false);
  for (const std::size_t piece : {std::size_t{1000}, chunk, chunk / 2, 3 * chunk}) {
    EXPECT_EQ(told_in_pieces(bytes, piece, false), whole) << piece;
    EXPECT_EQ(told_in_pieces(bytes, piece, true), whole) << piece;
  }
}

TEST(SealedDigestTest, AnyChangeGivesAnotherDigest) {
  const std::string bytes = pattern(3 * chunk);
  const sealed_digest::chain digest = told_in_pieces(bytes, chunk, false);
  for (const std::size_t at : {std::size_t{0}, std::size_t{160}, chunk, 3 * chunk - 1}) {
    std::string changed = bytes;
    changed[at] ^= 1;
    EXPECT_NE(told_in_pieces(changed, chunk, false), digest) << at;
  }
  EXPECT_NE(told_in_pieces(bytes + std::string(1, '\0'), chunk, false), digest);
  EXPECT_NE(told_in_pieces(std::string(chunk, '\0'), chunk, false),
            told_in_pieces(std::string(2 * chunk, '\0'), chunk, false));
  sealed_digest other_key(seal_key{9});
  other_key.add(bytes);
  EXPECT_NE(other_key.value(), digest);
}

TEST(SealedDigestTest, SealBindsWhatTheFileIsAndForWhichDevice) {
  sealed_digest digest(key);
  digest.add(pattern(1000));
  const std::string seal = seal_of(key, "misc_backup", "block device 8:0", 1000, digest.value());
  EXPECT_EQ(seal.size(), 64u);
  EXPECT_NE(seal_of(key, ".misc_backup.pending", "block device 8:0", 1000, digest.value()), seal);
  EXPECT_NE(seal_of(key, "misc_backup", "block device 8:16", 1000, digest.value()), seal);
  EXPECT_NE(seal_of(seal_key{4}, "misc_backup", "block device 8:0", 1000, digest.value()), seal);
  EXPECT_EQ(key_name(key).size(), 16u);
  EXPECT_NE(key_name(key), key_name(seal_key{4}));
}

// The key is made once, this user's alone, and a key file that others may read or that
// is not this user's is no key.
class StationKeyTest : public FileTest {
protected:
  void TearDown() override {
    unsetenv("VERSTAMP_KEY");
    FileTest::TearDown();
  }
  std::string key_path() const { return path("state/verstamp/key").string(); }
};

TEST_F(StationKeyTest, IsMadeOnceAndKeptPrivate) {
  setenv("VERSTAMP_KEY", key_path().c_str(), 1);
  const std::optional<seal_key> made = station_key();
  ASSERT_TRUE(made);
  struct stat status {};
  ASSERT_EQ(stat(key_path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(status.st_size, 32);
  ASSERT_EQ(stat(path("state/verstamp").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  EXPECT_EQ(station_key(), made);
}

TEST_F(StationKeyTest, KeyThatOthersMayReadIsNoKey) {
  setenv("VERSTAMP_KEY", key_path().c_str(), 1);
  ASSERT_TRUE(station_key());
  ASSERT_EQ(chmod(key_path().c_str(), 0640), 0);
  EXPECT_FALSE(station_key());
  ASSERT_EQ(chmod(key_path().c_str(), 0600), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(key_path().c_str(), 1001, 1001), 0);
    EXPECT_FALSE(station_key());
  }
}

TEST_F(StationKeyTest, PlaceThatCannotBeMadeGivesNoKey) {
  setenv("VERSTAMP_KEY", "/dev/null/verstamp-key", 1);
  EXPECT_FALSE(station_key());
}

TEST_F(StationKeyTest, SealFileReadsBackAndIgnoresWhatIsNoSeal) {
  const unique_fd directory = open_file("", O_RDONLY | O_DIRECTORY);
  const std::vector<seal_line> lines = {
      {"0123456789abcdef", std::string(64, 'a'), "image file 8:1 inode 12, 4096 bytes"},
      {"fedcba9876543210", std::string(64, 'b'), "block device 179:0, 8192 bytes, device/cid 0a"}};
  EXPECT_FALSE(put_backup_seals(directory.get(), lines));
  EXPECT_EQ(*find_backup_seals(directory.get()), lines);
  write(".misc_backup.seal",
        "seal: 0123 short\nseal: " + std::string(16, 'g') + " " + std::string(64, 'a') + " x\n");
  EXPECT_TRUE(find_backup_seals(directory.get())->empty());
}

} // namespace
