#include <chrono>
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

const std::map<std::string, std::string> kReport{
    {"index.html", "<html>peak</html>"},
    {"peak-memory.svg", std::string(50'000, 'm')},
    {"performance/timeline.json", "[1, 2, 3]"},
};

Result<void> write_report(archive::Archiver& archiver) {
  for (const auto& [path, contents] : kReport) {
    if (auto added = archiver.add_file(path, contents); !added) return added;
  }
  return {};
}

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
  auto result = store_and_upload_report(std::nullopt, write_report, 1s, out, archive::generate_combo_key());
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_FALSE(result->has_value());
  EXPECT_EQ(read_tree(out), kReport);
}

TEST(StoreAndUploadReport, UploadedArchiveDecryptsToTheLocalDirectory) {
  FakeService service;
  TempDir dir;
  auto out = dir.path() / "report";
  std::string key = archive::generate_combo_key();
  auto session = session_for(service.base_url());
  auto result = store_and_upload_report(session, write_report, 10s, out, key);
  ASSERT_TRUE(result) << result.error().chain();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ((*result)->answer, "dl-" + session->registration_info()->id.to_string());
  EXPECT_EQ((*result)->combo_key, key);

  // What the service holds opens with the combo key, and only the combo key is needed.
  std::string uploaded = service.upload(1);
  EXPECT_EQ(uploaded.find("<html>peak</html>"), std::string::npos);  // never in the clear
  auto archive_file = archive::anonymous_temp_file();
  ASSERT_TRUE(archive_file);
  ASSERT_TRUE(archive::write_all(archive_file->get(), {reinterpret_cast<const unsigned char*>(uploaded.data()),
                                                       uploaded.size()}));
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
  const Case cases[] = {
      {"wrong credentials", service.base_url(), "wrong",
       "Unexpected error:\nFailed to authenticate: Make sure you're using the correct API key and secret."},
      {"service down", unreachable, kSecret, "Upload timed out.\nRegistration status:\nunregistered (error sending"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto out = dir.path() / "report";
    auto session = session_for(c.base_url, c.secret);
    if (c.secret == "wrong") {
      ASSERT_TRUE(testing::wait_until(
          [&] { return session->inner().registration_status().display().starts_with("authorization failure"); }));
    }
    auto result = store_and_upload_report(session, write_report, 300ms, out, archive::generate_combo_key());
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(result.error().chain().starts_with(c.prefix)) << c.name << ": " << result.error().chain();
    EXPECT_EQ(read_tree(out), kReport) << c.name;
  }
}

TEST(StoreAndUploadReport, WriterFailureEndsEverything) {
  FakeService service;
  TempDir dir;
  auto out = dir.path() / "report";
  auto session = session_for(service.base_url());
  auto failing = [](archive::Archiver& archiver) -> Result<void> {
    (void)archiver.add_file("index.html", "half");
    return support::fail("flame graph failed");
  };
  auto result = store_and_upload_report(session, failing, 2s, out, archive::generate_combo_key());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), "flame graph failed");
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_EQ(service.count("/v1/jobs/") - service.count("/v1/jobs/create"), 0u);
}

TEST(StoreAndUploadReport, ExtractionFailureIsLoggedAndTheUploadStillCounts) {
  FakeService service;
  TempDir dir;
  auto blocked = dir.path() / "a-file";
  std::ofstream(blocked) << "in the way";
  auto session = session_for(service.base_url());
  ::testing::internal::CaptureStderr();
  auto result = store_and_upload_report(session, write_report, 10s, blocked / "report", archive::generate_combo_key());
  std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_TRUE(result->has_value());
  EXPECT_NE(logged.find("Failed to write report to disk: "), std::string::npos) << logged;
}

}  // namespace
}  // namespace quillbeam::service
