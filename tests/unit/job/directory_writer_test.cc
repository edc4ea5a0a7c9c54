/*
 * Checks, on real directories, that a report written through DirectoryWriter replaces what was
 * there without showing half-done work. The usual path is create for a target, then add_file or
 * add_file_in_pieces, then commit on the writer as an rvalue; a writer dropped before commit must
 * leave the target as it was. Contents are compared as Tree maps from relative path to bytes, so a
 * missing, extra or altered file fails the same equality. Several tests also list the directory
 * around the target to catch leftovers.
 */
#include "output/directory_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "fake_service.h"

namespace quillbeam::output {
namespace {
namespace fs = std::filesystem;
using service::testing::read_tree;
using service::testing::TempDir;
using Tree = std::map<std::string, std::string>;

// Shares three names with kReport, so an overwrite is visible, and has thread-7, which kReport
// lacks, so merging the new files into the old directory would leave an extra entry.
const Tree kPrevious{
    {"index.html", "<html>yesterday</html>"},
    {"peak-memory.svg", "<svg>old</svg>"},
    {"performance/thread-1.svg", "<svg>old thread 1</svg>"},
    {"performance/thread-7.svg", "<svg>a thread today's job does not have</svg>"},
};
// std::map sorts by name, so add_all hands over index.html first although it is listed last. In
// the SVG text the space and the "<" after \xA4 end the hex escape.
const Tree kReport{
    {"peak-memory.svg", std::string(200'000, 'm')},
    {"performance/thread-1.svg", "<svg>\xE2\x9E\xA4 CPU \xE2\x9E\xA4</svg>"},
    {"performance/nativethreads-1.json", "{\"max_threads\":2}"},
    {"index.html", "<html>today</html>"},
};

// Sets up the starting state with plain streams rather than the writer, so it does not depend on
// the code being tested.
void write_tree(const fs::path& dir, const Tree& tree) {
  for (const auto& [name, contents] : tree) {
    // An ofstream creates a file but not its directories, so "performance" has to exist first.
    fs::create_directories((dir / name).parent_path());
    std::ofstream(dir / name, std::ios::binary) << contents;
  }
}

Result<void> add_all(DirectoryWriter& writer, const Tree& tree) {
  for (const auto& [name, contents] : tree) {
    // Stops at the first refused file and passes that error on, leaving the writer with only the
    // files before it.
    if (auto added = writer.add_file(name, contents); !added) return added;
  }
  return {};
}

// Everything in `dir` apart from `keep`: leftovers of a writer show up here.
std::vector<std::string> entries_besides(const fs::path& dir, const std::string& keep) {
  std::vector<std::string> names;
  // Looks at one level only: a leftover directory counts as one name, whatever it holds.
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename() != keep) names.push_back(entry.path().filename().string());
  }
  return names;
}

TEST(DirectoryWriter, WritesANewDirectoryInOneStep) {
  TempDir dir;
  // "reports" does not exist yet either, so the missing parent has to be made along the way.
  const fs::path target = dir.path() / "reports" / "nightly";
  auto writer = DirectoryWriter::create(target);
  ASSERT_TRUE(writer) << writer.error().chain();
  // A sibling of the target is normally on the same filesystem, which a one-step rename needs.
  EXPECT_EQ(writer->temporary().parent_path(), target.parent_path());
  ASSERT_TRUE(add_all(*writer, kReport));
  // Nothing shows under the target's name until the report is whole.
  EXPECT_FALSE(fs::exists(target));
  ASSERT_TRUE(std::move(*writer).commit());
  EXPECT_EQ(read_tree(target), kReport);
  EXPECT_TRUE(entries_besides(target.parent_path(), "nightly").empty());
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask can only be read by setting it, so it goes to 0 for a moment and the next call puts
  // it back.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // The new directory must have ordinary permissions: with a mask of 022 that is 0755, not the
  // private 0700 that mkdtemp gives.
  EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask);
}

// A file given in pieces holds the same bytes as one given whole, whatever the pieces'
// sizes (some empty, some beyond the writer's buffer).
TEST(DirectoryWriter, AFileGivenInPiecesHoldsTheSameBytes) {
  // The first case gives no piece at all and must yield an empty file. The last adds up to 4 +
  // 65,535 + 1 + 200,000 + 1 = 265,541 bytes.
  const std::vector<std::vector<std::string>> cases{
      {},
      {"", "a", ""},
      {std::string(70'000, 'x'), "tail"},
      {"head", std::string(65'535, 'y'), "z", std::string(200'000, 'w'), "\n"},
  };
  TempDir dir;
  const fs::path target = dir.path() / "report";
  auto writer = DirectoryWriter::create(target);
  ASSERT_TRUE(writer) << writer.error().chain();
  Tree expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string whole;
    for (const auto& piece : cases[i]) whole += piece;
    const std::string name = "graphs/" + std::to_string(i) + ".prof";
    expected[name] = whole;
    // The total size is stated before any piece is given, which is why the pieces are joined into
    // `whole` first.
    auto added = writer->add_file_in_pieces(name, whole.size(), [&](const auto& give) {
      for (const auto& piece : cases[i]) give(piece);
    });
    ASSERT_TRUE(added) << added.error().chain();
  }
  // The same checks as for whole files: nothing leaves the report.
  EXPECT_FALSE(writer->add_file_in_pieces("../outside", 1, [](const auto& give) { give("x"); }));
  // The refused path above does not spoil the writer: the commit still succeeds with the files
  // accepted earlier.
  ASSERT_TRUE(std::move(*writer).commit());
  EXPECT_EQ(read_tree(target), expected);
}

TEST(DirectoryWriter, AFailureMidwayLeavesThePreviousReportAndNoTrace) {
  struct Case {
    const char* name;
    std::string bad_path;  // added after half the files; empty: the writer is just dropped
  };
  const Case cases[] = {
      {"writer dropped midway", ""},
      {"path leaving the report", "../escape.svg"},
      {"absolute path", "/etc/quillbeam.svg"},
      {"empty component", "performance//thread-2.svg"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path target = dir.path() / "report";
    write_tree(target, kPrevious);
    {
      // The enclosing block ends the writer's life before the checks, so whatever its destructor
      // clears away is gone by then.
      auto writer = DirectoryWriter::create(target);
      ASSERT_TRUE(writer) << c.name;
      // Both names also exist in kPrevious, so writing straight into the target would show up as
      // "half" in the comparison.
      ASSERT_TRUE(writer->add_file("peak-memory.svg", "<svg>half</svg>"));
      ASSERT_TRUE(writer->add_file("performance/thread-1.svg", "<svg>half</svg>"));
      if (!c.bad_path.empty()) {
        auto added = writer->add_file(c.bad_path, "x");
        EXPECT_FALSE(added) << c.name;
      }
    }
    EXPECT_EQ(read_tree(target), kPrevious) << c.name;
    EXPECT_TRUE(entries_besides(dir.path(), "report").empty()) << c.name;
    // Seen from the report directory, "../escape.svg" is exactly this path.
    EXPECT_FALSE(fs::exists(dir.path() / "escape.svg")) << c.name;
  }
}

TEST(DirectoryWriter, ReplacesThePreviousReportAndKeepsTheUsersOwnFiles) {
  TempDir dir;
  const fs::path target = dir.path() / "report";
  write_tree(target, kPrevious);
  // This name is in neither report. It must survive the replacement, while thread-7, inside
  // "performance", must not.
  std::ofstream(target / "notes.txt") << "mine";
  ASSERT_EQ(::chmod(target.c_str(), 0750), 0);

  auto writer = DirectoryWriter::create(target);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(add_all(*writer, kReport));
  // Until the commit the previous report is what the target shows.
  Tree previous = kPrevious;
  previous["notes.txt"] = "mine";
  EXPECT_EQ(read_tree(target), previous);
  ASSERT_TRUE(std::move(*writer).commit());

  Tree expected = kReport;
  expected["notes.txt"] = "mine";
  // The previous report's thread-7 is gone with the rest of it.
  EXPECT_EQ(read_tree(target), expected);
  EXPECT_TRUE(entries_besides(dir.path(), "report").empty());
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The replaced directory's own mode carries over, whatever the umask; 07777 also takes in the
  // set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST(DirectoryWriter, FollowsALinkToTheReportDirectory) {
  TempDir dir;
  const fs::path real = dir.path() / "real";
  write_tree(real, kPrevious);
  const fs::path link = dir.path() / "latest";
  fs::create_directory_symlink(real, link);
  auto writer = DirectoryWriter::create(link);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(add_all(*writer, kReport));
  ASSERT_TRUE(std::move(*writer).commit());
  // Renaming a new directory over the link's name would lose the link, so the replacement has to
  // happen where it points.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_tree(real), kReport);
}

TEST(DirectoryWriter, ATargetThatIsAFileIsAnError) {
  TempDir dir;
  std::ofstream(dir.path() / "report") << "a file";
  auto writer = DirectoryWriter::create(dir.path() / "report");
  // The error comes from create itself, before any file is added.
  ASSERT_FALSE(writer);
  EXPECT_NE(writer.error().chain().find("Not a directory"), std::string::npos) << writer.error().chain();
}

TEST(DirectoryWriter, WritesInsideATargetWhoseParentItMayNotWrite) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TempDir dir;
  const fs::path parent = dir.path() / "locked";
  const fs::path target = parent / "report";
  write_tree(target, kPrevious);
  // Without write permission on the parent, nothing can be created beside the target or renamed
  // over it.
  ASSERT_EQ(::chmod(parent.c_str(), 0555), 0);
  auto writer = DirectoryWriter::create(target);
  ASSERT_TRUE(writer) << writer.error().chain();
  // The temporary therefore moves inside the target, unlike the sibling in the first test.
  EXPECT_EQ(writer->temporary().parent_path(), target);
  ASSERT_TRUE(add_all(*writer, kReport));
  ASSERT_TRUE(std::move(*writer).commit());
  (void)::chmod(parent.c_str(), 0755);
  // Entry by entry: "performance" is replaced whole (thread-7 goes with it), the rest
  // file by file.
  EXPECT_EQ(read_tree(target), kReport);
}

}  // namespace
}  // namespace quillbeam::output
