/*
 * Runs store_and_upload_report end to end: a callback writes report files into an output, and the
 * result tells separately how the local directory and the upload fared. Uploads go through a
 * session registered with a FakeService; without a session only the directory is written. A failed
 * upload or a failed directory leaves the call successful and is recorded in upload_failure or
 * local->failure, while an error from the callback fails the whole call. Uploaded archives are
 * opened again with the combo key and compared with the directory as maps from path to bytes.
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
#include "job/store_and_upload.h"
#include "perf/performance_tracker.h"
#include "report/write_report.h"

namespace quillbeam::job {
namespace {
using namespace std::chrono_literals;
using service::JobSession;
using service::SessionSettings;
namespace testing = service::testing;
using testing::FakeService;
using testing::kKey;
using testing::kSecret;
using testing::read_tree;
using testing::TempDir;

// One file is 50,000 bytes long and one lies in a subdirectory, so the comparisons cover more than
// short top-level files.
const std::map<std::string, std::string> kReport{
    {"index.html", "<html>peak</html>"},
    {"peak-memory.svg", std::string(50'000, 'm')},
    {"performance/timeline.json", "[1, 2, 3]"},
};

// Serves as the callback in the tests that need only known contents. The first refused file ends
// it, and the error goes back to store_and_upload_report.
Result<void> write_report(report::ReportOutput& archiver) {
  for (const auto& [path, contents] : kReport) {
    if (auto added = archiver.add_file(path, contents); !added) return added;
  }
  return {};
}

std::optional<JobSession> session_for(const std::string& base_url, const std::string& secret = kSecret) {
  SessionSettings settings;
  // These limits bound how long a single request can hold up a test.
  settings.http.connect_timeout = 2s;
  settings.http.request_timeout = 5s;
  auto session = JobSession::register_session(base_url, kKey, secret, settings);
  // Success here does not mean that the service accepted the session: a closed port or a wrong
  // secret also gets this far, and the failure shows only in the registration status or the
  // upload.
  EXPECT_TRUE(session);
  return *session;
}

TEST(StoreAndUploadReport, WithoutASessionWritesTheDirectoryOnly) {
  TempDir dir;
  auto out = dir.path() / "report";
  auto result = store_and_upload_report(std::nullopt, write_report, 1s, out, archive::generate_combo_key());
  ASSERT_TRUE(result) << result.error().chain();
  // An upload that was not asked for is not a failure, so both fields stay empty.
  EXPECT_FALSE(result->uploaded.has_value());
  EXPECT_FALSE(result->upload_failure.has_value());
  ASSERT_TRUE(result->local.has_value());
  EXPECT_EQ(result->local->directory, out);
  EXPECT_FALSE(result->local->failure.has_value());
  EXPECT_EQ(read_tree(out), kReport);
}

TEST(StoreAndUploadReport, ScratchFilesLiveNextToTheDestinationNotAmongTheTemporaryFiles) {
  TempDir dir;
  auto out = dir.path() / "nested" / "report";
  const char* saved = std::getenv("TMPDIR");
  // Copied before TMPDIR changes, because setenv may invalidate the pointer that getenv returned.
  std::string restore = saved != nullptr ? saved : "";
  ::setenv("TMPDIR", (dir.path() / "no-such-directory").c_str(), 1);
  // TMPDIR now names a directory that does not exist, so creating a scratch file there would fail
  // the call.
  auto result = store_and_upload_report(std::nullopt, write_report, 1s, out, archive::generate_combo_key());
  // Restored before the first assertion: a failing ASSERT returns at once and would leave later
  // tests with the bad TMPDIR. A variable that was unset is unset again, not set to an empty
  // string.
  if (saved != nullptr) {
    ::setenv("TMPDIR", restore.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(result) << result.error().chain();
  // The streamed message is evaluated only when the expectation fails, that is, when there is a
  // failure to dereference.
  EXPECT_FALSE(result->local->failure.has_value()) << result->local->failure->chain();
  EXPECT_EQ(read_tree(out), kReport);
  // Nothing left behind beside it.
  EXPECT_EQ(read_tree(dir.path()).size(), kReport.size());
}

TEST(StoreAndUploadReport, UploadedArchiveDecryptsToTheLocalDirectory) {
  FakeService service;
  TempDir dir;
  auto out = dir.path() / "report";
  // The caller chooses the key, so the test can open the archive later with its own copy.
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
  // Writing left the file offset at the end; reading has to start again from the first byte.
  ASSERT_EQ(::lseek(archive_file->get(), 0, SEEK_SET), 0);
  auto decrypted = dir.path() / "from-service";
  auto unpacked = archive::unpack(key, archive_file->get(), decrypted);
  ASSERT_TRUE(unpacked) << unpacked.error().chain();
  EXPECT_EQ(read_tree(decrypted), kReport);
  EXPECT_EQ(read_tree(out), kReport);
}

// A finished job's snapshot with some memory and a few run-time samples of two threads.
snapshot::JobSnapshot job_snapshot() {
  snapshot::JobSnapshot snapshot;
  const memtrack::FunctionId main(1), load(2), parse(3);
  snapshot.memory.functions.add_function(main, "job.py", "main");
  // The angle brackets are markup characters in SVG and HTML, so this name also exercises the
  // escaping there.
  snapshot.memory.functions.add_function(load, "job.py", "load <csv>");
  snapshot.memory.functions.add_function(parse, "json/decoder.py", "decode");
  // Equals the sum of the two stacks below: 5 MiB + 2 MiB = 7 MiB.
  snapshot.memory.peak_allocated_bytes = 7u << 20;
  snapshot.memory.peak_callstacks = {{memtrack::Callstack::from_vec({{main, 3}, {load, 9}}), 5u << 20},
                                     {memtrack::Callstack::from_vec({{main, 4}, {parse, 337}}), 2u << 20}};
  perf::PerformanceTrackerInner sampler;
  // Of the 40 slices, thread 1 is in parse for the 14 divisible by 3 and in load for the other 26.
  // It is waiting in the 10 divisible by 4 and running in the other 30.
  for (int slice = 0; slice < 40; ++slice) {
    perf::ProcessPerformanceSample sample;
    sample.pid = 4242;
    sample.python_thread_callstacks.push_back(
        {1, memtrack::Callstack::from_vec({{main, 3}, {slice % 3 ? load : parse, 9}}),
         slice % 4 ? perf::ThreadStatus::Running : perf::ThreadStatus::Waiting});
    // Thread 2 appears only from slice 11 on, in 29 of the 40 samples, so the two threads have
    // histories of different length.
    if (slice > 10) sample.python_thread_callstacks.push_back({2, memtrack::Callstack::from_vec({{parse, 337}}),
                                                               perf::ThreadStatus::Running});
    // Id 9 is not among the functions added above, and the first number cycles through 0, 1 and 2.
    sample.native_threads[memtrack::FunctionId(9)] = {static_cast<float>(slice % 3), 1, 0, 0};
    sampler.add_samples({std::move(sample)});
  }
  snapshot.performance = sampler.take_snapshot();
  return snapshot;
}

// The local directory and the uploaded archive hold the very same bytes, file for file.
TEST(StoreAndUploadReport, DirectoryAndArchiveHoldTheSameReport) {
  FakeService service;
  TempDir dir;
  auto out = dir.path() / "report";
  const std::string key = archive::generate_combo_key();
  const snapshot::JobSnapshot snapshot = job_snapshot();
  report::SystemFacts facts;
  facts.command = "python3.7 job.py";
  // Holds snapshot and facts by reference, so both must outlive the call below. The clock is read
  // each time the callback runs; building the report separately for each destination could give
  // two different times, which the byte comparison would catch.
  const ReportWriter writer = [&](report::ReportOutput& output) {
    return report::write_report(snapshot, output, "same bytes", std::chrono::system_clock::now(), facts);
  };
  auto session = session_for(service.base_url());
  auto result = store_and_upload_report(session, writer, 10s, out, key);
  ASSERT_TRUE(result) << result.error().chain();
  ASSERT_TRUE(result->uploaded.has_value());
  EXPECT_FALSE(result->local->failure.has_value());

  auto archive_file = archive::anonymous_temp_file();
  ASSERT_TRUE(archive_file);
  std::string uploaded = service.upload(1);
  ASSERT_TRUE(archive::write_all(archive_file->get(), uploaded));
  ASSERT_EQ(::lseek(archive_file->get(), 0, SEEK_SET), 0);
  auto unpacked_dir = dir.path() / "unpacked";
  auto unpacked = archive::unpack(key, archive_file->get(), unpacked_dir);
  ASSERT_TRUE(unpacked) << unpacked.error().chain();

  auto local = read_tree(out);
  EXPECT_EQ(read_tree(unpacked_dir), local);
  // The equality above would also hold for two equally incomplete reports, so the expected names
  // are checked one by one. The two thread files match the two sampled threads.
  for (const char* name : {"index.html", "peak-memory.svg", "peak-memory-reversed.svg", "peak-memory.prof",
                           "performance.prof", "performance.svg", "performance-reversed.svg",
                           "performance/timeline_axis.svg", "performance/thread-1.svg", "performance/thread-2.svg",
                           "performance/nativethreads-1.svg", "performance/nativethreads-1.json"}) {
    EXPECT_TRUE(local.contains(name)) << name;
  }
  // One line is a stack from the outermost call inwards, joined with ";", then a space and its
  // bytes: 5 << 20 = 5242880. The function name stands unescaped here. Were the file missing,
  // local[] would give an empty string and the search would fail.
  EXPECT_NE(local["peak-memory.prof"].find("job.py:3 (main);job.py:9 (load <csv>) 5242880"), std::string::npos);
}

// A report that fails midway leaves the previous report as it was.
TEST(StoreAndUploadReport, WriterFailureLeavesThePreviousReport) {
  TempDir dir;
  auto out = dir.path() / "report";
  // A first, successful run puts in place the report that the failing run must not touch.
  ASSERT_TRUE(store_and_upload_report(std::nullopt, write_report, 1s, out, archive::generate_combo_key()));
  auto failing = [](report::ReportOutput& output) -> Result<void> {
    (void)output.add_file("index.html", "half");
    (void)output.add_file("peak-memory.svg", "half");
    // Both files were already handed over by now, so the failure comes with a partly written
    // report in hand.
    return support::fail("flame graph failed");
  };
  auto result = store_and_upload_report(std::nullopt, failing, 1s, out, archive::generate_combo_key());
  ASSERT_FALSE(result);
  EXPECT_EQ(read_tree(out), kReport);
  // The report directory is the single entry; a forgotten scratch file or temporary directory
  // would make it 2.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

TEST(StoreAndUploadReport, FailedUploadStillWritesTheDirectoryAndReportsTheFailure) {
  FakeService service;
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  struct Case {
    const char* name;
    std::string base_url;
    std::string secret;
    // Only the start of the message is compared, because what follows can depend on the system's
    // own error text.
    std::string prefix;
  };
  // The two rows end differently: refused credentials give a definite error, while an unreachable
  // service uses up the waiting time and is reported as a timeout along with the last registration
  // status.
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
      // Registration is settled in the background. Waiting for the refusal keeps the 300 ms below
      // from running out first, which would give the timeout message instead. The other row
      // expects that timeout and needs no wait.
      ASSERT_TRUE(testing::wait_until(
          [&] { return session->inner().registration_status().display().starts_with("authorization failure"); }));
    }
    auto result = store_and_upload_report(session, write_report, 300ms, out, archive::generate_combo_key());
    // The call as a whole succeeds, since the directory was written.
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
  auto failing = [](report::ReportOutput& archiver) -> Result<void> {
    (void)archiver.add_file("index.html", "half");
    return support::fail("flame graph failed");
  };
  auto result = store_and_upload_report(session, failing, 2s, out, archive::generate_combo_key());
  ASSERT_FALSE(result);
  // The callback's error arrives unchanged, with no context added in front.
  EXPECT_EQ(result.error().chain(), "flame graph failed");
  // There was no earlier report here, so not even an empty directory may appear.
  EXPECT_FALSE(std::filesystem::exists(out));
  // Registration goes to a path under the same prefix and is subtracted: one registration and no
  // other job request gives 1 - 1 = 0, so nothing of the half report was sent.
  EXPECT_EQ(service.count("/v1/jobs/") - service.count("/v1/jobs/create"), 0u);
}

TEST(StoreAndUploadReport, ExtractionFailureIsReportedAndTheArchiveKeptUnlessUploaded) {
  FakeService service;
  for (bool with_session : {false, true}) {
    TempDir dir;
    // The destination's place is taken by a file.
    auto blocked = dir.path() / "a-file";
    // A path cannot continue below a regular file, so "a-file/report" cannot be created.
    std::ofstream(blocked) << "in the way";
    std::optional<JobSession> session;
    if (with_session) session = session_for(service.base_url());
    std::string key = archive::generate_combo_key();
    auto result = store_and_upload_report(session, write_report, 10s, blocked / "report", key);
    // Losing the directory does not fail the call, even without a session, where no other copy was
    // delivered.
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_EQ(result->uploaded.has_value(), with_session);
    ASSERT_TRUE(result->local.has_value());
    ASSERT_TRUE(result->local->failure.has_value());
    // The error has to name the path in the way, so that the user can tell what to move.
    EXPECT_NE(result->local->failure->chain().find("a-file"), std::string::npos) << result->local->failure->chain();
    if (with_session) {
      // The service holds the report.
      EXPECT_FALSE(result->local->kept_archive.has_value());
      continue;
    }
    ASSERT_TRUE(result->local->kept_archive.has_value());
    // The destination's parent is itself a file, so the archive ends up one level higher, in the
    // directory that holds "a-file".
    EXPECT_EQ(*result->local->kept_archive, dir.path() / "quillbeam-report.archive");
    // A freshly opened descriptor starts at offset 0, so no seek is needed before unpacking, and
    // it closes itself at the end of the iteration.
    support::UniqueFd kept(::open(result->local->kept_archive->c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(kept.valid());
    auto unpacked = archive::unpack(key, kept.get(), dir.path() / "recovered");
    ASSERT_TRUE(unpacked) << unpacked.error().chain();
    // The kept archive and the key together are enough to get back the whole report.
    EXPECT_EQ(read_tree(dir.path() / "recovered"), kReport);
  }
}

}  // namespace
}  // namespace quillbeam::job
