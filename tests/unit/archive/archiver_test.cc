/*
 * Tests the archiver from both ends: by taking its output apart layer by layer, and by unpacking
 * it into a directory and comparing the files. An archive is made by creating the archiver on a
 * descriptor, adding files and then finishing, which consumes the archiver. The descriptor's
 * offset is shared by writer and reader, so the helpers seek explicitly before reading. The
 * remaining tests cover refused paths and a bad key.
 */
#include "archive/archiver_v1.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "archive/combo_key.h"
#include "archive/encryption.h"
#include "archive/tar_header.h"
#include "archive/unpack.h"
#include "archive_fixture.h"

namespace quillbeam::archive {
namespace {

using testing::kKey;

struct File {
  std::string path;
  std::string contents;
};

// Archives `files` into an anonymous file and returns it positioned at its start.
support::UniqueFd archive_files(const std::vector<File>& files, std::string_view key = kKey) {
  support::UniqueFd out = testing::file_with("");
  auto archiver = ArchiverV1::create(out.get(), std::string(key));
  EXPECT_TRUE(archiver.has_value());
  for (const File& f : files) EXPECT_TRUE(archiver->add_file(f.path, f.contents).has_value()) << f.path;
  // finish() is called on an rvalue, so the archiver is not used after this. The rewind comes
  // last, so that callers start reading at the magic.
  auto finished = std::move(*archiver).finish();
  EXPECT_TRUE(finished.has_value()) << finished.error().chain();
  EXPECT_EQ(::lseek(out.get(), 0, SEEK_SET), 0);
  return out;
}

std::string payload_text(int fd) {
  // Skips the 4-byte magic, because decryption starts at the descriptor's current offset. Seeking
  // here also means callers need not rewind, but the archive must have been sealed with kKey.
  EXPECT_EQ(::lseek(fd, 4, SEEK_SET), 4);
  auto payload = decrypt_v1(kKey, fd);
  EXPECT_TRUE(payload.has_value());
  return testing::read_all(payload->get());
}

TEST(ArchiverV1, WritesMagicThenAZstdFrameOfTheTarStream) {
  // The sizes sit on either side of a tar block: 512 fills one exactly, 513 spills a single byte
  // into a second.
  std::string a(512, 'a'), b(513, 'b');
  support::UniqueFd out = archive_files({{"a.txt", a}, {"dir/b.txt", b}, {"empty", ""}});
  std::string file = testing::read_all(out.get());
  ASSERT_EQ(file.substr(0, 4), "ZEB1");
  std::string frame = payload_text(out.get());
  ASSERT_GE(frame.size(), 4u);
  EXPECT_EQ(frame.substr(0, 4), std::string("\x28\xb5\x2f\xfd", 4));  // a zstd frame
  // Every sealed chunk but the last is 1016 bytes; the last carries the rest.
  std::size_t stream = file.size() - 4;
  // Division rounded up: a frame one byte longer than kChunkBytes takes two chunks, and so adds
  // two tags to the stream.
  std::size_t chunks = (frame.size() + kChunkBytes - 1) / kChunkBytes;
  EXPECT_EQ(stream, frame.size() + chunks * kTagBytes);

  std::string tar = testing::zstd_decompress(frame);
  // 512 bytes of contents need no padding; 513 are followed by 511 zero bytes.
  ASSERT_EQ(tar.size(), 512 + 512 + 512 + 1024 + 512 + 1024);
  // The offsets follow from the sizes: header at 0, contents at 512, second header at 1024, its
  // contents at 1536, padding from 1536 + 513 = 2049, third header at 2560 and the end marker at
  // 3072.
  EXPECT_EQ(tar.substr(0, 5), "a.txt");
  EXPECT_EQ(tar.substr(512, 512), a);
  EXPECT_EQ(tar.substr(1024, 9), "dir/b.txt");
  EXPECT_EQ(tar.substr(1536, 513), b);
  EXPECT_EQ(tar.substr(2049, 511), std::string(511, '\0'));
  EXPECT_EQ(tar.substr(2560, 5), "empty");
  // The size field at offset 124 of the header is eleven octal digits and a NUL, all zeros for an
  // empty file.
  EXPECT_EQ(tar.substr(2560 + 124, 12), std::string("00000000000") + '\0');
  EXPECT_EQ(tar.substr(3072), std::string(1024, '\0'));
  // The mtime is the time of add_file.
  std::uint64_t mtime = std::stoull(tar.substr(136, 11), nullptr, 8);
  // The clock is read again after the archive was made, so the stored time may not be later than
  // now; the 600 seconds allow for a slow run.
  EXPECT_LE(mtime, tar_mtime_now());
  EXPECT_GE(mtime + 600, tar_mtime_now());
}

TEST(ArchiverV1, InvalidPathAddsNothingAndTheArchiveStaysUsable) {
  support::UniqueFd out = testing::file_with("");
  auto archiver = ArchiverV1::create(out.get(), std::string(kKey));
  ASSERT_TRUE(archiver.has_value());
  EXPECT_FALSE(archiver->add_file("../escape", "x").has_value());
  // One byte more than the 100-byte name field of a tar header.
  EXPECT_FALSE(archiver->add_file(std::string(101, 'n'), "x").has_value());
  ASSERT_TRUE(archiver->add_file("kept", "y").has_value());
  ASSERT_TRUE(std::move(*archiver).finish().has_value());
  std::string tar = testing::zstd_decompress(payload_text(out.get()));
  // One header, one padded block and the end marker: the refused files left not even a header
  // behind.
  ASSERT_EQ(tar.size(), 512 + 512 + 1024);
  // Including the NUL checks that the name ends there, not merely that it starts with "kept".
  EXPECT_EQ(tar.substr(0, 5), std::string("kept") + '\0');
}

TEST(ArchiverV1, FinishReportsAnUnusableKey) {
  support::UniqueFd out = testing::file_with("");
  // create() and add_file() both accept the malformed key; the error surfaces only in finish(), so
  // its result must be checked.
  auto archiver = ArchiverV1::create(out.get(), "not a key");
  ASSERT_TRUE(archiver.has_value());
  ASSERT_TRUE(archiver->add_file("a", "b").has_value());
  EXPECT_FALSE(std::move(*archiver).finish().has_value());
}

class RoundTrip : public testing::ScratchDir {};

TEST_F(RoundTrip, UnpackingReproducesPathsAndBytes) {
  std::string binary;
  // 1024 bytes that run through all 256 byte values four times, so NULs and non-text bytes must
  // survive the trip.
  for (int i = 0; i < 256 * 4; ++i) binary += static_cast<char>(i);
  std::string large;
  for (int i = 0; large.size() < 150'000; ++i) large += "<rect x=\"" + std::to_string(i) + "\" width=\"12\"/>\n";
  // Covers nested directories, an empty file, contents of exactly one tar block, and more than
  // 150,000 bytes of text.
  const std::vector<File> files = {
      {"index.html", "<html>report</html>"},
      {"peak-memory.svg", large},
      {"performance/threads/0.json", "{}"},
      {"performance/threads/1.json", binary},
      {"empty.prof", ""},
      {"exact.block", std::string(512, 'e')},
  };
  // Kept in a named variable because the loop below holds only a view of it.
  const std::string fresh_key = generate_combo_key();
  for (std::string_view key : {testing::kKey, std::string_view(fresh_key)}) {
    SCOPED_TRACE(key);
    support::UniqueFd archive = archive_files(files, key);
    auto target = root_ / "report" / "nested";  // created on demand
    auto r = unpack(key, archive.get(), target);
    ASSERT_TRUE(r.has_value()) << r.error().chain();
    std::map<std::string, std::string> expected;
    // A map keyed by relative path has the same form as read_tree's result, so a missing, extra or
    // altered file fails the comparison.
    for (const File& f : files) expected[f.path] = f.contents;
    EXPECT_EQ(testing::read_tree(target), expected);
    // Our headers carry mode zero: the files must still be readable and writable by us.
    struct stat st;
    ASSERT_EQ(::stat((target / "index.html").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0600, 0600u);
    // Unpacking again over the same directory replaces the files.
    ASSERT_EQ(::lseek(archive.get(), 0, SEEK_SET), 0);
    ASSERT_TRUE(unpack(key, archive.get(), target).has_value());
    EXPECT_EQ(testing::read_tree(target), expected);
  }
}

}  // namespace
}  // namespace quillbeam::archive
