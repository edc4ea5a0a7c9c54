/*
 * Runs the unpack tool as a separate process and checks its exit status, error output and
 * extracted files. The shell feeds it the key from a file and sends standard error to another,
 * both in the scratch directory. The expected status is 0 for success, 1 for a failed unpack and 2
 * for a wrong command line.
 */
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "archive_fixture.h"

namespace quillbeam::archive {
namespace {

class UnpackTool : public testing::ScratchDir {
 protected:
  struct Outcome {
    int status;
    std::string err;
  };

  // Runs the tool with `key_input` on standard input; the key never appears in argv.
  Outcome run(const std::string& args, std::string_view key_input) {
    // The temporary stream closes at the end of the statement, so the key is on disk before the
    // shell opens the file.
    std::ofstream(root_ / "key") << key_input;
    std::string command = std::string(QB_UNPACK_TOOL) + " " + args + " < " + (root_ / "key").string() + " 2> " +
                          (root_ / "err").string();
    int raw = std::system(command.c_str());
    std::ifstream in(root_ / "err");
    std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // std::system returns a wait status, from which the exit code must be extracted. A run that
    // did not exit normally gives -1, which matches no expected status.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, err};
  }

  std::string archive_path() {
    auto path = root_ / "report.zeb";
    std::string payload = testing::zstd_compress(testing::tar_entry("index.html", "<p>hi</p>") +
                                                 testing::tar_entry("performance/a.json", "[1]") + testing::tar_end());
    std::ofstream(path, std::ios::binary) << testing::seal_archive(payload);
    return path.string();
  }
};

TEST_F(UnpackTool, ExtractsWithTheKeyFromStandardInput) {
  std::string archive = archive_path();
  // The tool has to drop the newline, since decode_combo_key rejects a key that ends with one.
  auto out = run(archive + " " + (root_ / "out").string(), std::string(testing::kKey) + "\n");
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(testing::read_tree(root_ / "out"),
            (std::map<std::string, std::string>{{"index.html", "<p>hi</p>"}, {"performance/a.json", "[1]"}}));
}

TEST_F(UnpackTool, FailuresExitNonZeroWithAClearMessage) {
  std::string archive = archive_path();
  std::string out_dir = (root_ / "out").string();
  struct Case {
    std::string args;
    std::string key;
    int status;
    std::string message;
  };
  // The archive fits in one chunk, so a wrong key gives the last-chunk message. The usage case
  // leaves out the output directory.
  const Case cases[] = {
      {archive + " " + out_dir, std::string(testing::kOtherKey), 1, "decryption failure, last chunk"},
      {archive + " " + out_dir, "", 1, "no combo key"},
      {archive + " " + out_dir, "AAAA", 1, "Key is too short"},
      {(root_ / "missing.zeb").string() + " " + out_dir, std::string(testing::kKey), 1, "cannot open"},
      {archive, std::string(testing::kKey), 2, "usage:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args + " / " + c.key);
    auto out = run(c.args, c.key);
    EXPECT_EQ(out.status, c.status);
    EXPECT_NE(out.err.find(c.message), std::string::npos) << out.err;
    // An empty key is left out because find returns 0 for an empty string, which would look like a
    // leak.
    if (!c.key.empty()) EXPECT_EQ(out.err.find(c.key), std::string::npos) << "the key is never shown";
    EXPECT_FALSE(std::filesystem::exists(out_dir));
  }
}

}  // namespace
}  // namespace quillbeam::archive
