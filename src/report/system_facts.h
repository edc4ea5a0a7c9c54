// The job and host facts shown at the top of the report page. Collected by the job when
// it writes its report; the page writer only takes them, so it runs without a live
// interpreter or a real host (in tests).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillbeam::report {

inline constexpr std::string_view UNKNOWN_FACT = "?";

struct SystemFacts {
  // The process's arguments joined with single spaces.
  std::string command;
  // Logical CPUs this process may use: scheduling affinity, then the cgroup CPU quota.
  std::uint32_t cpus = 1;
  std::string python_version;
  // "<long OS version> (<kernel version>)", each part "?" when unknown.
  std::string os;
  std::string hostname;
};

// Reads everything from the running process and host. `python_version` is the
// interpreter's sys.version, which only the caller (holding an interpreter) can supply.
SystemFacts collect_system_facts(std::string python_version);

// The pieces, each on text or files given to it, so they can be tried on any input.

// /proc/<pid>/cmdline: NUL-terminated arguments, joined with spaces. Invalid UTF-8
// becomes U+FFFD.
std::string command_line_from_proc(std::string_view cmdline);

// A CPU bandwidth limit: `quota` microseconds of CPU time per `period` microseconds.
struct CpuQuota {
  std::uint64_t quota = 0;
  std::uint64_t period = 0;
  friend bool operator==(const CpuQuota&, const CpuQuota&) = default;
};

// cgroup v2 "cpu.max": "max 100000" (no limit) or "200000 100000". Nothing for no limit
// or text that does not parse.
std::optional<CpuQuota> parse_cgroup_v2_cpu_max(std::string_view text);
// cgroup v1 "cpu.cfs_quota_us" ("-1" is no limit) and "cpu.cfs_period_us".
std::optional<CpuQuota> parse_cgroup_v1_quota(std::string_view quota_text, std::string_view period_text);

// The tightest CPU quota on the way from this process's cgroup up to the hierarchy's
// root. `proc_self_cgroup` is the text of /proc/self/cgroup; `cgroup_root` is where the
// hierarchy is mounted (/sys/fs/cgroup). Tries cgroup v2 first, then the v1 "cpu"
// controller.
std::optional<CpuQuota> cgroup_cpu_quota(std::string_view proc_self_cgroup, const std::filesystem::path& cgroup_root);

// The affinity count limited by the quota: whole CPUs the quota pays for, at least one.
std::uint32_t cpus_within_quota(std::uint32_t affinity_cpus, std::optional<CpuQuota> quota);

// The long OS name from os-release text: PRETTY_NAME, else NAME and VERSION; nothing when
// neither is there.
std::optional<std::string> os_release_name(std::string_view os_release);

// "<name> (<kernel>)" with "?" for a missing part.
std::string os_text(const std::optional<std::string>& name, const std::optional<std::string>& kernel);

}  // namespace quillbeam::report
