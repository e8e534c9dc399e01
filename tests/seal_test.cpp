// SPDX-License-Identifier: Apache-2.0
// Copies and records bound to their board: a run seals what it writes with this station's
// key, and believes a seal, not what a file system shows. Boards of one model hold the same
// published image and differ only in their field, so their copies differ in that alone.
#include "tests/tool_runner.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string version = "2.0.0-rc1";

bool has_strace() {
  return std::system("command -v strace >/dev/null") == 0;
}

class SealTest : public testing::Test {
protected:
  void SetUp() override {
    use_key("key");
    for (const char *name : {"a", "b", "devices"}) {
      fs::create_directory(root_.path() / name);
    }
    write_bytes(image("a"), board_a_);
    write_bytes(image("b"), board_b_);
  }
  void TearDown() override { unsetenv("VERSTAMP_KEY"); }

  // The runs after this use the key `name`, outside every working directory.
  void use_key(const std::string &name) const {
    setenv("VERSTAMP_KEY", (root_.path() / "keys" / name).c_str(), 1);
  }

  fs::path dir(const std::string &board) const { return root_.path() / board; }
  fs::path image(const std::string &board) const { return root_.path() / "devices" / board; }

  run_result stamp(const std::string &board) const {
    return run_tool(dir(board), {"-d", image(board).string(), "-s", version});
  }
  run_result restore(const std::string &board, std::vector<std::string> options = {}) const {
    options.insert(options.end(), {"-d", image(board).string()});
    return run_restore(dir(board), options);
  }

  // The first line of a restore's refusal of misc_backup by its seal, ending in `why`.
  std::string refused(const std::string &board, const std::string &why) const {
    const std::string device = image(board).string();
    return "Device specified is: " + device + "\nError: misc_backup was not put back onto " +
           device + ": " + why + " Nothing was changed; if you know it to be this device's, " +
           "run verstamp-restore --trust-backup -d " + device + ".\nError opening backup file.\n";
  }

  // The identity that a seal binds an image to.
  std::string identity(const std::string &board) const {
    struct stat status {};
    EXPECT_EQ(stat(image(board).c_str(), &status), 0);
    return "image file " + std::to_string(major(status.st_dev)) + ":" +
           std::to_string(minor(status.st_dev)) + " inode " + std::to_string(status.st_ino) + ", " +
           std::to_string(published_.size()) + " bytes";
  }

  // The name of the key that sealed the copy of `board`'s directory.
  std::string key_of(const std::string &board) const {
    const std::string seals = read_bytes(dir(board) / ".misc_backup.seal");
    const std::size_t at = seals.find("\nseal: ");
    return at == std::string::npos ? "" : seals.substr(at + 7, 16);
  }

  scratch_directory root_;
  const std::string published_ = device_pattern(512 << 10);
  const std::string board_a_ = stamped(published_, "BOARD-A-000001");
  const std::string board_b_ = stamped(published_, "BOARD-B-000002");
};

TEST_F(SealTest, OwnCopyIsSealedAndPutBack) {
  ASSERT_EQ(stamp("a").status, 0);
  const std::regex seal_file("# verstamp: the seals of misc_backup beside this file, which tell "
                             "the copy this station\n# made of its device from any other\\. Keep "
                             "this file beside misc_backup\\.\n"
                             "seal: [0-9a-f]{16} [0-9a-f]{64} " +
                             identity("a") + "\n");
  EXPECT_TRUE(std::regex_match(read_bytes(dir("a") / ".misc_backup.seal"), seal_file))
      << read_bytes(dir("a") / ".misc_backup.seal");
  struct stat key {};
  ASSERT_EQ(stat((root_.path() / "keys" / "key").c_str(), &key), 0);
  EXPECT_EQ(key.st_mode & 07777, 0600u);
  EXPECT_EQ(key.st_size, 32);
  struct stat keys {};
  ASSERT_EQ(stat((root_.path() / "keys").c_str(), &keys), 0);
  EXPECT_EQ(keys.st_mode & 07777, 0700u);

  const run_result result = restore("a");
  EXPECT_EQ(result.out, "misc_backup is back on " + image("a").string() + ".\n");
  EXPECT_EQ(result.err, "Device specified is: " + image("a").string() + "\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(read_bytes(image("a")) == board_a_);
}

// A second stamp keeps the seal of the copy it replaces after its own: whichever copy a
// cut between the two renames leaves at the name is sealed.
TEST_F(SealTest, NewSealComesFirstAndTheLastOneStays) {
  ASSERT_EQ(stamp("a").status, 0);
  const std::string first = read_bytes(dir("a") / ".misc_backup.seal");
  ASSERT_EQ(run_tool(dir("a"), {"-d", image("a").string(), "-s", "3.0.0-rc1"}).status, 0);
  const std::string second = read_bytes(dir("a") / ".misc_backup.seal");
  const std::string first_line = first.substr(first.find("\nseal: ") + 1);
  EXPECT_TRUE(second.ends_with(first_line)) << second;
  EXPECT_NE(second.find("\nseal: "), second.rfind("\nseal: "));
  EXPECT_EQ(restore("a").status, 0);
  EXPECT_TRUE(read_bytes(image("a")) == stamped(published_, version));
}

enum class mix_up {
  copy_of_board_b,           // b's misc_backup renamed over a's
  copy_and_seal_of_board_b,  // and its seal beside it
  copy_under_another_key,    // a's own copy, made on another station
  copy_changed_since_sealed, // a's copy, its field written over in place
};

struct mix_up_case {
  const char *name;
  mix_up how;
  const char *why; // the reason in the refusal, but for names that only the run knows
};

class MixedUpCopyTest : public SealTest, public testing::WithParamInterface<mix_up_case> {
protected:
  // The refusal's reason, with the keys and identities of this run.
  std::string why(const mix_up_case &row) const {
    switch (row.how) {
    case mix_up::copy_and_seal_of_board_b:
      return "misc_backup is sealed for another device (" + identity("b") +
             "), not for this one (" + identity("a") + ").";
    case mix_up::copy_under_another_key:
      return "misc_backup is sealed with another key (" + other_key_ +
             ") than this user's on this station (" + own_key_ +
             "), so it was made on another station or by another user.";
    case mix_up::copy_of_board_b:
    case mix_up::copy_changed_since_sealed:
      break;
    }
    return row.why;
  }

  std::string other_key_;
  std::string own_key_;
};

TEST_P(MixedUpCopyTest, IsRefusedUntilThePersonTakesIt) {
  const mix_up_case &row = GetParam();
  if (row.how == mix_up::copy_under_another_key) {
    use_key("another-station");
  }
  ASSERT_EQ(stamp("a").status, 0);
  other_key_ = key_of("a");
  use_key("key");
  ASSERT_EQ(stamp("b").status, 0);
  own_key_ = key_of("b");
  std::string copy = board_a_;
  switch (row.how) {
  case mix_up::copy_and_seal_of_board_b:
    fs::rename(dir("b") / ".misc_backup.seal", dir("a") / ".misc_backup.seal");
    [[fallthrough]];
  case mix_up::copy_of_board_b:
    fs::rename(dir("b") / "misc_backup", dir("a") / "misc_backup");
    copy = board_b_;
    break;
  case mix_up::copy_changed_since_sealed:
    copy = stamped(board_a_, "6.6.6-evil");
    write_bytes(dir("a") / "misc_backup", copy); // in place: the same file, other bytes
    break;
  case mix_up::copy_under_another_key:
    break;
  }
  const std::string stamped_a = stamped(board_a_, version);
  const run_result result = restore("a");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, refused("a", why(row)));
  EXPECT_EQ(result.status, 255);
  EXPECT_TRUE(read_bytes(image("a")) == stamped_a);
  // The person knows better, and says so.
  const run_result taken = restore("a", {"--trust-backup"});
  EXPECT_EQ(taken.out, "misc_backup is back on " + image("a").string() + ".\n");
  EXPECT_EQ(taken.status, 0) << taken.err;
  EXPECT_TRUE(read_bytes(image("a")) == copy);
}

const mix_up_case mix_up_cases[] = {
    {"copy_of_board_b", mix_up::copy_of_board_b,
     "misc_backup does not fit its seal: it was changed since it was sealed, or put here from "
     "another directory."},
    {"copy_and_seal_of_board_b", mix_up::copy_and_seal_of_board_b, ""},
    {"copy_under_another_key", mix_up::copy_under_another_key, ""},
    {"copy_changed_since_sealed", mix_up::copy_changed_since_sealed,
     "misc_backup does not fit its seal: it was changed since it was sealed, or put here from "
     "another directory."},
};
INSTANTIATE_TEST_SUITE_P(Copies, MixedUpCopyTest, testing::ValuesIn(mix_up_cases),
                         [](const testing::TestParamInfo<mix_up_case> &row) {
                           return std::string(row.param.name);
                         });

// A whole restore cut after its record: the record is sealed, the next restore finishes
// the job, and a record written since is refused by both programs.
class SealedRecordTest : public SealTest {
protected:
  void SetUp() override {
    SealTest::SetUp();
    if (!has_strace()) {
      GTEST_SKIP() << "no strace on this machine to cut the run";
    }
    ASSERT_EQ(stamp("a").status, 0);
    std::string other = stamped(board_a_, version);
    other[5000] ^= 0x55;
    other[300000] ^= 0x55;
    write_bytes(image("a"), other);
    // The record's write is the first; the third is the second block's.
    const run_result cut =
        run_restore(dir("a"), {"--whole", "-d", image("a").string()},
                    under_strace({"-f", "-o", "/dev/null", "-e", "trace=pwrite64", "-e",
                                  "inject=pwrite64:signal=KILL:when=3"}));
    ASSERT_EQ(cut.status, 128 + SIGKILL) << cut.err;
    ASSERT_TRUE(fs::exists(dir("a") / ".misc_backup.pending"));
    cut_ = read_bytes(image("a"));
  }

  std::string cut_;
};

TEST_F(SealedRecordTest, IsFinishedByTheNextRestore) {
  EXPECT_NE(read_bytes(dir("a") / ".misc_backup.pending").find("\nseal: "), std::string::npos);
  const run_result result = restore("a");
  EXPECT_EQ(result.out, "misc_backup is back on " + image("a").string() + ".\n");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(read_bytes(image("a")) == board_a_);
  EXPECT_FALSE(fs::exists(dir("a") / ".misc_backup.pending"));
}

TEST_F(SealedRecordTest, WrittenSinceItWasSealedIsRefused) {
  const fs::path record = dir("a") / ".misc_backup.pending";
  std::string text = read_bytes(record);
  text[2] = 'V'; // a line for the person only: still a record, no longer the sealed one
  write_bytes(record, text);
  const std::string device = image("a").string();
  const std::string why =
      ".misc_backup.pending does not fit its seal: it was changed since it was sealed, or put "
      "here from another directory.";
  const run_result restored = restore("a");
  EXPECT_EQ(restored.err, refused("a", why));
  EXPECT_EQ(restored.status, 255);
  const run_result stamped_again = stamp("a");
  EXPECT_EQ(stamped_again.err,
            announced(device, version) + "Error: " + why +
                " Nothing was changed; if you know it to be this device's, finish it with "
                "verstamp-restore --trust-backup -d " +
                device +
                " in this directory, or move misc_backup and .misc_backup.pending away.\n"
                "Error opening backup file.\n");
  EXPECT_EQ(stamped_again.status, 255);
  EXPECT_TRUE(read_bytes(image("a")) == cut_);
  EXPECT_TRUE(read_bytes(record) == text);

  const run_result taken = restore("a", {"--trust-backup"});
  EXPECT_EQ(taken.status, 0) << taken.err;
  EXPECT_TRUE(read_bytes(image("a")) == board_a_);
}

// Where the file system shows every file as one user's, only a seal tells the runner's
// copy from one that another user put there.
class OneOwnerShareTest : public SealTest {
protected:
  // Runs the restore in a share mounted over a's directory, after `before` (shell), which
  // fails the run with status 94 where it fails; the share is taken down whatever happens.
  run_result restore_on_share(const std::string &before,
                              const std::vector<std::string> &options = {}) const {
    const std::string script = std::string(start_fuse_sh) + R"(
      work=$0/share
      mkdir -p "$work" || exit 90
      start_fuse "$work" /usr/bin/python3 "$1" "$work" 0 1000 || exit 91
      shift
      status=94
      if cd "$work" && )" + before +
                               R"(; then
        "$@"
        status=$?
      fi
      cd / && stop_fuse "$work"
      exit $status
    )";
    std::vector<std::string> args = options;
    args.insert(args.end(), {"-d", image("a").string()});
    return run_restore(root_.path(), args,
                       {"unshare", "-m", "--propagation", "private", "sh", "-c", script,
                        root_.path().string(), FUSE_FAT_LIKE});
  }

  // `words` as one shell command, each word quoted.
  static std::string command_of(const std::vector<std::string> &words) {
    std::string line;
    for (const std::string &word : words) {
      line += " '";
      for (const char c : word) {
        line += c == '\'' ? std::string("'\\''") : std::string(1, c);
      }
      line += "'";
    }
    return line;
  }
};

TEST_F(OneOwnerShareTest, OwnCopyIsPutBackAndAPlantedOneIsRefused) {
  if (const std::string missing = missing_fusepy_mounts(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  const std::string device = image("a").string();
  // The tool as the suite runs it: under the emulator, where it is built for a board.
  const std::string stamp_first =
      command_of(tool_command({"-d", device, "-s", version})) + " 2>/dev/null";
  const run_result own = restore_on_share(stamp_first);
  EXPECT_EQ(own.out, "misc_backup is back on " + device + ".\n");
  EXPECT_EQ(own.status, 0) << own.err;
  EXPECT_TRUE(read_bytes(image("a")) == board_a_);

  write_bytes(root_.path() / "planted", stamped(published_, "6.6.6-evil"));
  const std::string plant = "cp \"$0/planted\" misc_backup";
  const run_result planted = restore_on_share(plant);
  EXPECT_EQ(planted.err,
            refused("a", "misc_backup has no seal, and on this file system (a share, or one that "
                         "keeps no owners) its owner and mode do not show who could have written "
                         "it."));
  EXPECT_EQ(planted.status, 255);
  EXPECT_TRUE(read_bytes(image("a")) == board_a_);

  const run_result taken = restore_on_share(plant, {"--trust-backup"});
  EXPECT_EQ(taken.status, 0) << taken.err;
  EXPECT_TRUE(read_bytes(image("a")) == stamped(published_, "6.6.6-evil"));
}

} // namespace
