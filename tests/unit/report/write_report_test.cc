/*
 * Runs write_report as a whole, mostly against an archiver that keeps the added files in memory
 * and can be told to fail at one path. Memory files come first, then those of the performance
 * part, then index.html, and the tests make each of these stages fail to see which files remain
 * and which error comes back. The last test writes a real archive to disk, unpacks it with the
 * same key and looks at the files.
 */
#include "report/write_report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "archive/archiver_v1.h"
#include "archive/combo_key.h"
#include "archive/unpack.h"
#include "report/report_time.h"
#include "report_test_support.h"

namespace quillbeam::report {
namespace {

using testing::MIB;
using testing::PARENT;
using testing::RecordingArchiver;
using testing::stack;
using namespace std::chrono;

// Fixed facts, so the page doesn't depend on the machine that runs the tests.
SystemFacts facts() {
  SystemFacts f;
  f.command = "python3.7 job.py";
  f.cpus = 3;
  f.python_version = "3.7.16";
  f.os = "Debian GNU/Linux 12 (bookworm) (6.1.0)";
  f.hostname = "batch-7";
  return f;
}

// Stands in for the performance tracker: adds two files and names one thread.
struct FakePerformance {
  // Raised before the failure check, so zero means that the part was never started.
  int calls = 0;
  // When set, the part returns this message and adds no file.
  std::optional<std::string> failure;

  // The returned function keeps a pointer to this object, which must therefore outlive it. That
  // also lets a test read the call count afterwards.
  PerformancePart part() {
    return [this](ReportOutput& archiver) -> Result<std::vector<TimelineHTMLElement>> {
      ++calls;
      if (failure) return support::fail(*failure);
      // A failed add is handed on as the part's own error, ending the part before it adds anything
      // more.
      if (auto r = archiver.add_file("performance.svg", "<svg/>"); !r) return support::fail(r.error());
      if (auto r = archiver.add_file("performance/thread-1.svg", "<svg/>"); !r) return support::fail(r.error());
      return std::vector<TimelineHTMLElement>{ProcessHeading{"Process 77"},
                                                    ThreadTimeline{"MainThread", "performance/thread-1.svg"}};
    };
  }
};

const system_clock::time_point JOB_START{seconds(1'667'293'200)};  // 2022-11-01T09:00:00Z

TEST(WriteReport, AddsMemoryThenPerformanceThenThePageLast) {
  auto tracker = testing::make_tracker();
  tracker.function_locations().add_function(memtrack::FunctionId(1), "job.py", "main");
  tracker.add_allocation(PARENT, 0x1000, 2 * MIB, stack(tracker, {{1, 4}}));
  RecordingArchiver archiver;
  FakePerformance performance;
  // Together with the time taken after the call, this brackets the finish time that write_report
  // reads from the clock itself.
  const std::string before = format_rfc3339(system_clock::now());

  auto result = write_report(tracker, performance.part(), archiver, "nightly <42>", JOB_START, facts());

  ASSERT_TRUE(result) << result.error().chain();
  const std::string after = format_rfc3339(system_clock::now());
  // Compares the complete list, so an extra, repeated or reordered file fails too.
  EXPECT_EQ(archiver.names(),
            (std::vector<std::string>{"peak-memory.svg", "peak-memory-reversed.svg", "peak-memory.prof",
                                      "performance.svg", "performance/thread-1.svg", "index.html"}));
  EXPECT_EQ(performance.calls, 1);
  const std::string& page = *archiver.contents("index.html");
  EXPECT_NE(page.find("<code id=\"jobId\">nightly &lt;42&gt;</code>"), std::string::npos);
  EXPECT_NE(page.find("<span id=\"jobStarted\">2022-11-01T09:00:00.000000Z</span>"), std::string::npos);
  EXPECT_NE(page.find("<h4 class=\"timeline-headline\">Process 77</h4>"), std::string::npos);
  EXPECT_NE(page.find("data=\"performance/thread-1.svg\""), std::string::npos);
  EXPECT_NE(page.find("<span id=\"cpus\">3</span>"), std::string::npos);
  EXPECT_NE(page.find("<span id=\"hostname\">batch-7</span>"), std::string::npos);
  // Fixed-width RFC 3339 times order like the moments they name.
  const std::string marker = "<span id=\"jobFinished\">";
  const auto at = page.find(marker);
  ASSERT_NE(at, std::string::npos);
  // The timestamps all have the same width, so the length of the earlier one cuts out exactly the
  // finish time.
  const std::string finished = page.substr(at + marker.size(), before.size());
  EXPECT_LE(before, finished);
  EXPECT_GE(after, finished);
}

TEST(WriteReport, PerformanceFailureEndsTheReportWithoutAPage) {
  // Nothing is allocated in this tracker, yet the three memory files are still expected in the
  // archive.
  auto tracker = testing::make_tracker();
  RecordingArchiver archiver;
  FakePerformance performance;
  performance.failure = "Failed to render the timeline";

  auto result = write_report(tracker, performance.part(), archiver, "job", JOB_START, facts());

  ASSERT_FALSE(result);
  // The whole chain equals the original message, so write_report may not add context of its own.
  EXPECT_EQ(result.error().chain(), "Failed to render the timeline");
  // What was added before stays.
  EXPECT_EQ(archiver.names(),
            (std::vector<std::string>{"peak-memory.svg", "peak-memory-reversed.svg", "peak-memory.prof"}));
}

TEST(WriteReport, MemoryFailureComesBeforeAnyPerformanceWork) {
  auto tracker = testing::make_tracker();
  // Fails at the last of the three memory files, when both memory graphs have already been added.
  RecordingArchiver archiver("peak-memory.prof", "No space left on device");
  FakePerformance performance;

  auto result = write_report(tracker, performance.part(), archiver, "job", JOB_START, facts());

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), "No space left on device");
  EXPECT_EQ(performance.calls, 0);
}

TEST(WriteReport, PageWriteFailureIsReturned) {
  auto tracker = testing::make_tracker();
  RecordingArchiver archiver("index.html", "Broken pipe");
  FakePerformance performance;

  auto result = write_report(tracker, performance.part(), archiver, "job", JOB_START, facts());

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), "Broken pipe");
  // Three memory files and two from the performance part; the page that failed is not recorded.
  EXPECT_EQ(archiver.files.size(), 5u);
}

TEST(WriteReport, SurvivesTheRealArchiveRoundTrip) {
  char pattern[] = "/tmp/quillbeam-report-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  const std::string key = archive::generate_combo_key();
  {
    // The fourth line is the one the call site below points to. It holds a semicolon, the
    // character that separates frames in folded stacks, and spaces that the graph shows as
    // no-break spaces.
    std::ofstream(dir / "job.py") << "import numpy\n\ndef main():\n    data = [0] * 10**6; n = 1\n";
    auto tracker = testing::make_tracker();
    // Registered with its full path, so the source line can be read from the temporary directory.
    tracker.function_locations().add_function(memtrack::FunctionId(1), (dir / "job.py").string(), "main");
    tracker.add_allocation(PARENT, 0x1000, 8 * MIB, stack(tracker, {{1, 4}}));
    const std::string archive_path = (dir / "report.zeb").string();
    FILE* out = std::fopen(archive_path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    auto archiver = archive::ArchiverV1::create(fileno(out), key);
    ASSERT_TRUE(archiver);
    FakePerformance performance;
    ASSERT_TRUE(write_report(tracker, performance.part(), *archiver, "round trip", JOB_START, facts()));
    // finish() consumes the archiver, hence the move. The file is closed only afterwards and
    // reopened for reading once everything is written.
    ASSERT_TRUE(std::move(*archiver).finish());
    std::fclose(out);

    FILE* in = std::fopen(archive_path.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    auto unpacked = archive::unpack(key, fileno(in), dir / "out");
    // Closed before the result is checked, because a failing ASSERT returns from the test
    // immediately.
    std::fclose(in);
    ASSERT_TRUE(unpacked) << unpacked.error().chain();
  }
  for (const char* name : {"index.html", "peak-memory.svg", "peak-memory-reversed.svg", "peak-memory.prof",
                           "performance.svg", "performance/thread-1.svg"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "out" / name)) << name;
  }
  // In the text expected below, the literal is split before "10" and "1" because a hex escape
  // would otherwise take in the digits that follow it.
  std::stringstream svg;
  svg << std::ifstream(dir / "out" / "peak-memory.svg").rdbuf();
  // The source line came through the stand-ins: a real ";" would have split the frame.
  EXPECT_NE(svg.str().find("data\xC2\xA0=\xC2\xA0[0]\xC2\xA0*\xC2\xA0" "10**6;\xC2\xA0n\xC2\xA0=\xC2\xA0" "1"),
            std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quillbeam::report
