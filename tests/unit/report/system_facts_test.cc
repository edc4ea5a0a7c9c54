/*
 * Checks how facts about the machine and the running process are obtained. The parsers get literal
 * file contents, the cgroup lookup gets a temporary directory laid out like the cgroup mount, and
 * the last test collects real facts from the test process itself. The CPU tests follow the value's
 * path: limit files become a CpuQuota, and cpus_within_quota turns that and the affinity into a
 * CPU count. Input that can't be understood gives no quota.
 */
#include "report/system_facts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace quillbeam::report {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

TEST(CommandLineFromProc, JoinsArgumentsWithSingleSpaces) {
  // The s suffix keeps the embedded NULs, where a plain literal would end at the first one. "10"
  // stands in a literal of its own because "\010" would be read as a single octal escape. In the
  // last case the valid UTF-8 stays and the stray byte 0xFF becomes U+FFFD.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {""s, ""},
      {"python3.7\0job.py\0--rows\0"s "10\0"s, "python3.7 job.py --rows 10"},
      // A process that rewrote its arguments may leave off the last terminator.
      {"python3.7\0job.py"s, "python3.7 job.py"},
      // An empty argument still takes its place.
      {"prog\0\0last\0"s, "prog  last"},
      {"prog\0caf\xC3\xA9\0\xFF\0"s, "prog caf\xC3\xA9 \xEF\xBF\xBD"},
  };
  for (const auto& [cmdline, expected] : cases) EXPECT_EQ(command_line_from_proc(cmdline), expected);
}

TEST(ParseCgroupV2CpuMax, ReadsQuotaAndPeriod) {
  // A quota without a period gets 100000. A zero period, a third field, a negative number or an
  // unknown word all give no quota.
  const std::vector<std::pair<std::string, std::optional<CpuQuota>>> cases = {
      {"max 100000\n", std::nullopt},
      {"200000 100000\n", CpuQuota{200000, 100000}},
      {"50000 100000", CpuQuota{50000, 100000}},
      {"150000\n", CpuQuota{150000, 100000}},
      {"", std::nullopt},
      {"lots 100000\n", std::nullopt},
      {"200000 0\n", std::nullopt},
      {"200000 100000 7\n", std::nullopt},
      {"-5 100000\n", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_cgroup_v2_cpu_max(text), expected) << text;
}

// Version 1 keeps quota and period in two separate files, hence the two arguments.
TEST(ParseCgroupV1Quota, MinusOneMeansNoLimit) {
  EXPECT_EQ(parse_cgroup_v1_quota("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(parse_cgroup_v1_quota("250000\n", "100000\n"), (CpuQuota{250000, 100000}));
  EXPECT_EQ(parse_cgroup_v1_quota("250000\n", "0\n"), std::nullopt);
  EXPECT_EQ(parse_cgroup_v1_quota("x", "100000"), std::nullopt);
}

TEST(CpusWithinQuota, TakesWholeCpusTheQuotaPaysForAtLeastOne) {
  struct Case {
    std::uint32_t affinity;
    std::optional<CpuQuota> quota;
    std::uint32_t expected;
  };
  // The quota is divided by the period and rounded down, then kept between 1 and the affinity:
  // 150000/100000 gives 1, 50000/100000 gives 0 and is raised to 1, and 400000/100000 gives 4 but
  // is cut to the 2 CPUs of the affinity. Even an affinity of 0 yields 1.
  const std::vector<Case> cases = {
      {8, std::nullopt, 8},
      {8, CpuQuota{200000, 100000}, 2},
      {8, CpuQuota{150000, 100000}, 1},
      {8, CpuQuota{50000, 100000}, 1},
      {8, CpuQuota{0, 100000}, 1},
      {2, CpuQuota{400000, 100000}, 2},
      {0, std::nullopt, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(cpus_within_quota(c.affinity, c.quota), c.expected) << c.affinity;
}

// Gives each test a fresh directory. The hierarchy sits one level below it, so a test can also
// place files outside the hierarchy and still have them removed.
class CgroupTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/quillbeam-cgroup-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base_ = pattern;
    root_ = base_ / "cgroup";
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(base_); }

  // The stream is a temporary that closes at the end of its statement, so the text is in the file
  // before the lookup reads it.
  void write(const std::string& relative, const std::string& text) {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  fs::path base_;  // holds the hierarchy and a directory beside it
  fs::path root_;
};

TEST_F(CgroupTree, V2TakesTheTightestLimitUpToTheRoot) {
  // The job's own group has no limit, so its parent's two CPUs apply. Once the job is limited to
  // one CPU below, that tighter value wins.
  write("user.slice/job.scope/cpu.max", "max 100000\n");
  write("user.slice/cpu.max", "200000 100000\n");
  EXPECT_EQ(cgroup_cpu_quota("0::/user.slice/job.scope\n", root_), (CpuQuota{200000, 100000}));

  write("user.slice/job.scope/cpu.max", "100000 100000\n");
  EXPECT_EQ(cgroup_cpu_quota("0::/user.slice/job.scope\n", root_), (CpuQuota{100000, 100000}));
}

TEST_F(CgroupTree, V2WithoutAnyLimitHasNoQuota) {
  write("a/cpu.max", "max 100000\n");
  EXPECT_EQ(cgroup_cpu_quota("0::/a\n", root_), std::nullopt);
  EXPECT_EQ(cgroup_cpu_quota("0::/\n", root_), std::nullopt);
}

TEST_F(CgroupTree, PathsThatClimbStayInsideTheHierarchy) {
  write("cpu.max", "300000 100000\n");
  write("../outside/cpu.max", "100000 100000\n");
  // Following the path literally would reach the neighbouring directory and its 100000; the
  // expected 300000 is the limit at the root.
  EXPECT_EQ(cgroup_cpu_quota("0::/../outside\n", root_), (CpuQuota{300000, 100000}));
}

TEST_F(CgroupTree, V1CpuControllerIsTheFallback) {
  // The version 2 line is present, but the tree has no cpu.max, so the line listing the cpu
  // controller is used. Its controller list is also the directory name. The -1 at the top sets no
  // limit.
  const std::string cgroup = "12:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n0::/\n";
  write("cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "300000\n");
  write("cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n");
  write("cpu,cpuacct/cpu.cfs_quota_us", "-1\n");
  write("cpu,cpuacct/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(cgroup_cpu_quota(cgroup, root_), (CpuQuota{300000, 100000}));
}

TEST_F(CgroupTree, V1InsideAContainerReadsTheMountItself) {
  // The container sees only its own group at the mount point; the host path is absent.
  write("cpu/cpu.cfs_quota_us", "200000\n");
  write("cpu/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(cgroup_cpu_quota("3:cpu:/kubepods/pod1/c1\n", root_), (CpuQuota{200000, 100000}));
}

TEST_F(CgroupTree, NoCgroupInformationHasNoQuota) {
  EXPECT_EQ(cgroup_cpu_quota("", root_), std::nullopt);
  EXPECT_EQ(cgroup_cpu_quota("7:memory:/x\n", root_), std::nullopt);
}

TEST(OsReleaseName, PrefersThePrettyName) {
  // Order of choice: a non-empty PRETTY_NAME, then NAME with VERSION, then NAME alone. An ID is
  // not enough. Quotes are removed and escaped quotes within them restored.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION=\"12 (bookworm)\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"NAME=Fedora\nVERSION=\"39 (Container Image)\"\n", "Fedora 39 (Container Image)"},
      {"# comment\nNAME='Alpine Linux'\n", "Alpine Linux"},
      {"PRETTY_NAME=\"Say \\\"hi\\\"\"\n", "Say \"hi\""},
      {"PRETTY_NAME=\"\"\nNAME=Arch\n", "Arch"},
      {"ID=debian\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(os_release_name(text), expected) << text;
}

TEST(OsText, MarksUnknownPartsWithAQuestionMark) {
  EXPECT_EQ(os_text("Debian GNU/Linux 12 (bookworm)", "6.1.0-18-amd64"),
            "Debian GNU/Linux 12 (bookworm) (6.1.0-18-amd64)");
  EXPECT_EQ(os_text(std::nullopt, "6.1.0"), "? (6.1.0)");
  EXPECT_EQ(os_text("Debian", std::nullopt), "Debian (?)");
  EXPECT_EQ(os_text(std::nullopt, std::nullopt), "? (?)");
}

TEST(CollectSystemFacts, DescribesThisProcess) {
  const SystemFacts facts = collect_system_facts("3.7.16 (default)");
  // Depends on the name of the test binary, which must contain "report_test".
  EXPECT_NE(facts.command.find("report_test"), std::string::npos) << facts.command;
  EXPECT_EQ(facts.python_version, "3.7.16 (default)");
  EXPECT_GE(facts.cpus, 1u);
  // Affinity and quota can only lower the count, so the number of configured processors is the
  // upper bound.
  EXPECT_LE(facts.cpus, static_cast<std::uint32_t>(sysconf(_SC_NPROCESSORS_CONF)));
  EXPECT_FALSE(facts.hostname.empty());
  EXPECT_TRUE(facts.os.ends_with(")")) << facts.os;
}

}  // namespace
}  // namespace quillbeam::report
