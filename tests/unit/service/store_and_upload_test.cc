/*
 * Runs store_and_upload_report from end to end: a writer fills an archive, which is uploaded if
 * there is a session and unpacked into a local directory. The upload and the local copy are
 * reported separately, so the tests let one fail and check that the other still succeeds; a
 * failing writer, in contrast, makes the whole call fail. kReport is the common measure, written
 * into the archive and compared with the tree read back from disk. Where an archive remains, at
 * the service or near the destination, it is opened again with the combo key.
 */
#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "archive/combo_key.h"
#include "archive/file_io.h"
#include "archive/unpack.h"
#include "fake_service.h"
#include "service/store_and_upload.h"

namespace quillbeam::service {
namespace {
using namespace std::chrono_literals;
using testing::FakeService;
using testing::kKey;
using testing::kSecret;
using testing::read_tree;
using testing::TempDir;

// The keys are relative paths in the form that read_tree returns, so the two maps compare
// directly. One entry lies in a subdirectory, to show that the layout survives and not just the
// contents.
const std::map<std::string, std::string> kReport{
    {"index.html", "<html>peak</html>"},
    {"peak-memory.svg", std::string(50'000, 'm')},
    {"performance/timeline.json", "[1, 2, 3]"},
};

Result<void> write_report(archive::Archiver& archiver) {
  for (const auto& [path, contents] : kReport) {
    // The first file that cannot be added ends the writing, and its error becomes the writer's own
    // result.
    if (auto added = archiver.add_file(path, contents); !added) return added;
  }
  return {};
}

// The return type matches what store_and_upload_report takes, where nullopt means no upload.
// Registration runs in the background, so the session may still be unregistered when it is
// returned.
std::optional<JobSession> session_for(const std::string& base_url, const std::string& secret = kSecret) {
  SessionSettings settings;
  settings.http.connect_timeout = 2s;
  settings.http.request_timeout = 5s;
  auto session = JobSession::register_session(base_url, kKey, secret, settings);
  EXPECT_TRUE(session);
  return *session;
}

TEST(StoreAndUploadReport, WithoutASessionWritesTheDirectoryOnly) {
  TempDir dir;
  auto out = dir.path() / "report";
  // A key is passed even though nothing is uploaded, because the report goes through the archive
  // on its way to the directory.
  auto result = store_and_upload_report(std::nullopt, write_report, 1s, out, archive::generate_combo_key());
  ASSERT_TRUE(result) << result.error().chain();
  // Without a session there is neither an upload nor a failed one: skipping it is not reported as
  // an error.
  EXPECT_FALSE(result->uploaded.has_value());
  EXPECT_FALSE(result->upload_failure.has_value());
  ASSERT_TRUE(result->local.has_value());
  EXPECT_EQ(result->local->directory, out);
  EXPECT_FALSE(result->local->failure.has_value());
  EXPECT_EQ(read_tree(out), kReport);
}

TEST(StoreAndUploadReport, ScratchFilesLiveNextToTheDestinationNotAmongTheTemporaryFiles) {
  TempDir dir;
  // The parent `nested` does not exist yet, so the call has to create it as well as find a place
  // there for its scratch files.
  auto out = dir.path() / "nested" / "report";
  const char* saved = std::getenv("TMPDIR");
  // The value is copied because the pointer from getenv may no longer hold it after setenv.
  std::string restore = saved != nullptr ? saved : "";
  ::setenv("TMPDIR", (dir.path() / "no-such-directory").c_str(), 1);
  auto result = store_and_upload_report(std::nullopt, write_report, 1s, out, archive::generate_combo_key());
  // TMPDIR is put back before the first assertion, which could otherwise end the test with the
  // variable still pointing at a missing directory.
  if (saved != nullptr) {
    ::setenv("TMPDIR", restore.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(result) << result.error().chain();
  // The text after << is evaluated only if the expectation fails, and then there is a failure to
  // dereference.
  EXPECT_FALSE(result->local->failure.has_value()) << result->local->failure->chain();
  EXPECT_EQ(read_tree(out), kReport);
  // Nothing left behind beside it.
  EXPECT_EQ(read_tree(dir.path()).size(), kReport.size());
}

TEST(StoreAndUploadReport, UploadedArchiveDecryptsToTheLocalDirectory) {
  FakeService service;
  TempDir dir;
  auto out = dir.path() / "report";
  std::string key = archive::generate_combo_key();
  auto session = session_for(service.base_url());
  auto result = store_and_upload_report(session, write_report, 10s, out, key);
  ASSERT_TRUE(result) << result.error().chain();
  ASSERT_TRUE(result->uploaded.has_value());
  EXPECT_EQ(result->uploaded->answer, "dl-" + session->registration_info()->id.to_string());
  EXPECT_EQ(result->uploaded->combo_key, key);

  // What the service holds opens with the combo key, and only the combo key is needed.
  std::string uploaded = service.upload(1);
  EXPECT_EQ(uploaded.find("<html>peak</html>"), std::string::npos);  // never in the clear
  auto archive_file = archive::anonymous_temp_file();
  ASSERT_TRUE(archive_file);
  ASSERT_TRUE(archive::write_all(archive_file->get(), {reinterpret_cast<const unsigned char*>(uploaded.data()),
                                                       uploaded.size()}));
  // Writing has left the position at the end, so it goes back to the start for unpack to find the
  // archive from its first byte.
  ASSERT_EQ(::lseek(archive_file->get(), 0, SEEK_SET), 0);
  auto decrypted = dir.path() / "from-service";
  auto unpacked = archive::unpack(key, archive_file->get(), decrypted);
  ASSERT_TRUE(unpacked) << unpacked.error().chain();
  EXPECT_EQ(read_tree(decrypted), kReport);
  EXPECT_EQ(read_tree(out), kReport);
}

TEST(StoreAndUploadReport, FailedUploadStillWritesTheDirectoryAndReportsTheFailure) {
  FakeService service;
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  struct Case {
    const char* name;
    std::string base_url;
    std::string secret;
    std::string prefix;
  };
  // The first case fails for good, on refused credentials; the second keeps failing to connect
  // until the time is up. Its prefix stops at `error sending` because the rest names the URL and
  // the reason.
  const Case cases[] = {
      {"wrong credentials", service.base_url(), "wrong",
       "Unexpected error:\nFailed to authenticate: Make sure you're using the correct API key and secret."},
      {"service down", unreachable, kSecret, "Upload timed out.\nRegistration status:\nunregistered (error sending"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto out = dir.path() / "report";
    auto session = session_for(c.base_url, c.secret);
    // The refusal has to be on record before the upload begins. Otherwise the 300 ms could run out
    // first, and the error would start with `Upload timed out.` instead of the expected prefix.
    if (c.secret == "wrong") {
      ASSERT_TRUE(testing::wait_until(
          [&] { return session->inner().registration_status().display().starts_with("authorization failure"); }));
    }
    auto result = store_and_upload_report(session, write_report, 300ms, out, archive::generate_combo_key());
    ASSERT_TRUE(result) << c.name;
    EXPECT_FALSE(result->uploaded.has_value()) << c.name;
    ASSERT_TRUE(result->upload_failure.has_value()) << c.name;
    EXPECT_TRUE(result->upload_failure->chain().starts_with(c.prefix)) << c.name << ": "
                                                                       << result->upload_failure->chain();
    EXPECT_FALSE(result->local->failure.has_value()) << c.name;
    EXPECT_EQ(read_tree(out), kReport) << c.name;
  }
}

TEST(StoreAndUploadReport, WriterFailureEndsEverything) {
  FakeService service;
  TempDir dir;
  auto out = dir.path() / "report";
  auto session = session_for(service.base_url());
  // One file is added before the failure, so a partly filled archive exists that must be neither
  // uploaded nor unpacked.
  auto failing = [](archive::Archiver& archiver) -> Result<void> {
    (void)archiver.add_file("index.html", "half");
    return support::fail("flame graph failed");
  };
  auto result = store_and_upload_report(session, failing, 2s, out, archive::generate_combo_key());
  ASSERT_FALSE(result);
  // The writer's message has to come through as it is, with nothing wrapped around it.
  EXPECT_EQ(result.error().chain(), "flame graph failed");
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_EQ(service.count("/v1/jobs/") - service.count("/v1/jobs/create"), 0u);
}

TEST(StoreAndUploadReport, ExtractionFailureIsReportedAndTheArchiveKeptUnlessUploaded) {
  FakeService service;
  for (bool with_session : {false, true}) {
    TempDir dir;
    // The destination's place is taken by a file.
    auto blocked = dir.path() / "a-file";
    std::ofstream(blocked) << "in the way";
    std::optional<JobSession> session;
    if (with_session) session = session_for(service.base_url());
    std::string key = archive::generate_combo_key();
    // `a-file/report` cannot be created because `a-file` is a regular file. The call as a whole
    // still succeeds and puts the reason into local->failure.
    auto result = store_and_upload_report(session, write_report, 10s, blocked / "report", key);
    ASSERT_TRUE(result) << result.error().chain();
    // The upload does not depend on the extraction, so it succeeds whenever there is a session.
    EXPECT_EQ(result->uploaded.has_value(), with_session);
    ASSERT_TRUE(result->local.has_value());
    ASSERT_TRUE(result->local->failure.has_value());
    EXPECT_NE(result->local->failure->chain().find("a-file"), std::string::npos) << result->local->failure->chain();
    if (with_session) {
      // The service holds the report.
      EXPECT_FALSE(result->local->kept_archive.has_value());
      continue;
    }
    // Without an upload the archive is the one remaining copy of the report, so it must be kept.
    // `a-file` cannot hold it, which is why it is expected one level higher, in the test's own
    // directory.
    ASSERT_TRUE(result->local->kept_archive.has_value());
    EXPECT_EQ(*result->local->kept_archive, dir.path() / "quillbeam-report.archive");
    support::UniqueFd kept(::open(result->local->kept_archive->c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(kept.valid());
    // Keeping the archive helps only if it is complete and opens with the key the caller passed
    // in, so it is unpacked and compared in full.
    auto unpacked = archive::unpack(key, kept.get(), dir.path() / "recovered");
    ASSERT_TRUE(unpacked) << unpacked.error().chain();
    EXPECT_EQ(read_tree(dir.path() / "recovered"), kReport);
  }
}

}  // namespace
}  // namespace quillbeam::service
