/*
 * Runs unpack on whole archives built in memory: four bytes of magic, then a sealed stream that
 * holds a zstd-compressed tar. Damage to the archive must be found before anything is written,
 * entries that point outside the target are skipped, and links already present in the target cause
 * an error. The tests compare the directory tree afterwards, since a returned error alone would
 * not show a stray write.
 */
#include "archive/unpack.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "archive/encryption.h"
#include "archive_fixture.h"

namespace quillbeam::archive {
namespace {

using testing::kKey;
using testing::seal_archive;
using testing::tar_end;
using testing::tar_entry;
using testing::zstd_compress;

// Every test unpacks into root_/target with a bystander file beside it, and checks
// that nothing outside the target changed.
class Unpack : public testing::ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    // The target is only named here, not created, so a test can tell whether unpack made it.
    target_ = root_ / "target";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the test body runs.
    std::ofstream(root_ / "bystander") << "untouched";
  }

  Result<void> unpack_bytes(std::string_view archive, std::string_view key = kKey) {
    support::UniqueFd in = testing::file_with(archive);
    return unpack(key, in.get(), target_);
  }

  void expect_nothing_outside_target() {
    for (const std::string& name : testing::list_tree(root_)) {
      // The prefix includes the slash, so a sibling such as "target2" would be reported.
      EXPECT_TRUE(name == "bystander" || name == "target" || name.starts_with("target/")) << name;
    }
    EXPECT_EQ(testing::read_tree(root_).at("bystander"), "untouched");
  }

  std::filesystem::path target_;
};

// Builds a compressed tar of 40 files. The bodies hold varying numbers so that the result stays
// above 2000 bytes after compression and needs at least three chunks, which the cut and damage
// cases rely on.
std::string report_payload() {
  std::string tar;
  for (int i = 0; i < 40; ++i) {
    std::string body;
    for (int j = 0; j < 200; ++j) body += std::to_string(i * 7919 + j * 104729) + ";";
    tar += tar_entry("f" + std::to_string(i) + ".txt", body);
  }
  return zstd_compress(tar + tar_end());
}

TEST_F(Unpack, BrokenArchivesFailWithTheirMessageAndWriteNothing) {
  std::string payload = report_payload();
  ASSERT_GT(payload.size(), 2000u) << "the cases below need several chunks";
  std::string good = seal_archive(payload);
  std::string damaged = good;
  // Flips one bit in the second chunk, at offset 4 + 1016 + 20 = 1040. The first chunk still opens
  // correctly, so the case shows that early plain text is not extracted before later chunks are
  // checked.
  damaged[4 + 1016 + 20] ^= 0x01;
  struct Case {
    const char* name;
    std::string archive;
    std::string key;
    std::string message;
  };
  const Case cases[] = {
      {"wrong key", good, std::string(testing::kOtherKey), std::string(kDecryptionFailure)},
      {"wrong key, single chunk", seal_archive(zstd_compress(tar_entry("a", "b") + tar_end())),
       std::string(testing::kOtherKey), std::string(kDecryptionFailureLastChunk)},
      {"cut at a chunk boundary", good.substr(0, 4 + 2 * 1016), std::string(kKey),
       std::string(kDecryptionFailureLastChunk)},
      {"cut inside a chunk", good.substr(0, good.size() - 100), std::string(kKey),
       std::string(kDecryptionFailureLastChunk)},
      {"magic only", "ZEB1", std::string(kKey), std::string(kDecryptionFailureLastChunk)},
      {"damaged chunk", damaged, std::string(kKey), std::string(kDecryptionFailure)},
      {"wrong magic", "ZEB2" + good.substr(4), std::string(kKey), std::string(kUnrecognizableArchive)},
      // The magic is judged before the key is looked at.
      {"wrong magic, bad key", "PK\x03\x04" + good.substr(4), "???", std::string(kUnrecognizableArchive)},
      {"shorter than the magic", "ZEB", std::string(kKey), "failed to fill whole buffer"},
      {"bad key", good, "AAAA", "Key is too short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = unpack_bytes(c.archive, c.key);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().outer(), c.message);
    EXPECT_FALSE(std::filesystem::exists(target_)) << "nothing is extracted from a broken archive";
    expect_nothing_outside_target();
  }
  // The undamaged archive unpacks into the same target, so the failures above come from the
  // changes made to it or to the key.
  ASSERT_TRUE(unpack_bytes(good).has_value());
  EXPECT_EQ(testing::read_tree(target_).size(), 40u);
}

TEST_F(Unpack, EntriesThatWouldLeaveTheTargetAreSkipped) {
  // Lies inside root_, where an escaping entry can be detected.
  auto outside = root_ / "outside";
  // The type characters are those of tar: '1' hard link, '2' symbolic link, '3' character device,
  // '5' directory, '6' fifo. Ordinary entries are mixed in to show that a skipped entry does not
  // end the extraction.
  std::string tar = tar_entry("../x", "climb") + tar_entry("a/../../y", "climb") +
                    tar_entry((outside / "abs").string(), "absolute") +
                    tar_entry("link", "", '2', outside.string()) + tar_entry("link/through", "via link") +
                    tar_entry("hard", "", '1', "../bystander") + tar_entry("dev", "", '3') +
                    tar_entry("fifo", "", '6') + tar_entry("dir/", "", '5', "", 0) +
                    tar_entry("ok.txt", "kept", '0', "", 0) + tar_entry("./dir/./inner.txt", "inner", '0', "", 04777);
  // Must exist before unpacking. Otherwise a write through the link could fail for lack of a
  // directory and hide the fact that the link was followed.
  std::filesystem::create_directory(outside);
  auto r = unpack_bytes(seal_archive(zstd_compress(tar + tar_end())));
  ASSERT_TRUE(r.has_value()) << r.error().chain();
  // The link itself is skipped, so "link/through" lands in a plain directory of the target.
  EXPECT_EQ(testing::list_tree(target_),
            (std::vector<std::string>{"dir", "dir/inner.txt", "link", "link/through", "ok.txt"}));
  // symlink_status does not follow links, so a link to a directory would fail this check.
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(target_ / "link")));
  EXPECT_EQ(testing::read_tree(target_),
            (std::map<std::string, std::string>{
                {"dir/inner.txt", "inner"}, {"link/through", "via link"}, {"ok.txt", "kept"}}));
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  // Has to go before the next check, which accepts no name beside the bystander and the target.
  std::filesystem::remove(outside);
  expect_nothing_outside_target();

  // A zero mode still gives the owner read and write; set-id bits never survive.
  struct stat st;
  ASSERT_EQ(::stat((target_ / "ok.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0600, 0600u);
  ASSERT_EQ(::stat((target_ / "dir/inner.txt").c_str(), &st), 0);
  // The entry asked for mode 04777; the mask 07000 covers the set-user, set-group and sticky bits.
  EXPECT_EQ(st.st_mode & 07000, 0u);
  ASSERT_EQ(::stat((target_ / "dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0700, 0700u);
}

TEST_F(Unpack, ExistingLinksInTheTargetAreNeverFollowed) {
  auto outside = root_ / "outside";
  std::filesystem::create_directory(outside);
  std::filesystem::create_directories(target_);
  // These links exist before unpacking, one to a directory and one to a file, so they cover a link
  // in the middle of an entry's path and one at its end.
  std::filesystem::create_directory_symlink(outside, target_ / "sub");
  std::filesystem::create_symlink(root_ / "bystander", target_ / "file");

  // Unlike a link entry in the archive, which is skipped, a link found on disk makes the whole
  // call fail.
  auto through_dir = unpack_bytes(seal_archive(zstd_compress(tar_entry("sub/evil", "x") + tar_end())));
  EXPECT_FALSE(through_dir.has_value());
  auto onto_link = unpack_bytes(seal_archive(zstd_compress(tar_entry("file", "x") + tar_end())));
  EXPECT_FALSE(onto_link.has_value());

  EXPECT_TRUE(std::filesystem::is_empty(outside));
  EXPECT_EQ(testing::read_tree(root_).at("bystander"), "untouched");
}

TEST_F(Unpack, PayloadMustBeAZstdCompressedTarStream) {
  // Correctly sealed, but not what an archiver writes.
  const std::pair<const char*, std::string> cases[] = {
      {"bare tar", tar_entry("a", "b") + tar_end()},
      {"zstd frame of junk", zstd_compress(std::string(3000, 'j'))},
      {"cut zstd frame", zstd_compress(tar_entry("a", std::string(5000, 'q')) + tar_end()).substr(0, 20)},
      {"junk", std::string(100, '\x7f')},
  };
  for (const auto& [name, payload] : cases) {
    SCOPED_TRACE(name);
    // Sealing is correct in each case, so the error has to come from a step after decryption.
    // Whether the target was created is left open; only its surroundings are checked.
    EXPECT_FALSE(unpack_bytes(seal_archive(payload)).has_value());
    expect_nothing_outside_target();
  }
}

}  // namespace
}  // namespace quillbeam::archive
