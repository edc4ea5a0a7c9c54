/*
 * Collects the facts about the job and its host from /proc, the cgroup files, os-release and a few
 * system calls. The parsing functions work on text handed to them, and collect_system_facts does
 * the reading and joins the results. The CPU count takes the longest path: the scheduling affinity
 * gives an upper bound, the process's cgroup path leads to the quota files of its group and of the
 * groups above it, and the tightest quota lowers the bound. A fact that cannot be found leaves a
 * fallback value and does not stop the others.
 */
#include "report/system_facts.h"

#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "support/text.h"

namespace quillbeam::report {
namespace {

namespace fs = std::filesystem;

// Reads up to the end without asking for the size first, as files under /proc report a size of
// zero. A file that cannot be opened gives nothing, while an empty one gives an empty string.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// The result is a view into `s`, empty when there is nothing but whitespace.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// The whole text must be the number: from_chars skips no whitespace and stops at the first
// character that does not fit, so "100x" is refused by the check on `end`, and a value too big for
// T by the check on `ec`.
template <class T>
std::optional<T> parse_number(std::string_view s) {
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Empty parts are kept: "a,,b" gives "a", "" and "b", and empty text gives one empty part, so the
// result is never empty. The parts are views into `s` and must not outlive its characters.
std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = s.find(separator, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Is quota `a` tighter than `b`? Compared as a/period without division.
bool tighter(const CpuQuota& a, const CpuQuota& b) {
  // The product of two 64-bit values always fits in 128 bits. 150000/100000 against 100000/50000
  // compares 7500000000 with 10000000000, so 1.5 CPUs is tighter than 2.
  return static_cast<unsigned __int128>(a.quota) * b.period < static_cast<unsigned __int128>(b.quota) * a.period;
}

void keep_tightest(std::optional<CpuQuota>& best, std::optional<CpuQuota> candidate) {
  if (candidate && (!best || tighter(*candidate, *best))) best = candidate;
}

// Every directory from `root`/`relative` up to `root` itself, deepest first.
std::vector<fs::path> directories_up_to(const fs::path& root, std::string_view relative) {
  // The chain starts with `root`, so the result holds at least that one, and v1_quota may call
  // front() on it. "/a/b" gives root/a/b, root/a, root.
  std::vector<fs::path> dirs;
  fs::path current = root;
  std::vector<fs::path> chain{current};
  for (std::string_view part : split(relative, '/')) {
    // The kernel writes clean absolute paths; anything that could climb is ignored.
    if (part.empty() || part == "." || part == "..") continue;
    current /= std::string(part);
    chain.push_back(current);
  }
  dirs.assign(chain.rbegin(), chain.rend());
  return dirs;
}

// A limit on a parent group also binds the groups below it, so every level is read. Levels without
// a readable "cpu.max", or with "max" in it, leave the best quota as it is.
std::optional<CpuQuota> v2_quota(std::string_view cgroup_path, const fs::path& root) {
  std::optional<CpuQuota> best;
  for (const fs::path& dir : directories_up_to(root, cgroup_path)) {
    if (auto text = read_file(dir / "cpu.max")) keep_tightest(best, parse_cgroup_v2_cpu_max(*text));
  }
  return best;
}

std::optional<CpuQuota> v1_quota(std::string_view cgroup_path, const fs::path& root) {
  std::optional<CpuQuota> best;
  for (const char* mount : {"cpu", "cpu,cpuacct", "cpuacct,cpu"}) {
    const fs::path mount_dir = root / mount;
    std::error_code ec;
    if (!fs::is_directory(mount_dir, ec)) continue;
    auto dirs = directories_up_to(mount_dir, cgroup_path);
    // Inside a container the hierarchy is often mounted at the container's own group, so
    // the host-side path does not exist below it; the mount itself is then the group.
    if (!fs::is_directory(dirs.front(), ec)) dirs = {mount_dir};
    for (const fs::path& dir : dirs) {
      auto quota = read_file(dir / "cpu.cfs_quota_us");
      auto period = read_file(dir / "cpu.cfs_period_us");
      if (quota && period) keep_tightest(best, parse_cgroup_v1_quota(*quota, *period));
    }
    // Only the first mount directory that exists is searched, even when it yields no quota.
    break;
  }
  return best;
}

std::uint32_t affinity_cpus() {
  // Machines with more CPUs than a default cpu_set_t holds need a bigger set.
  for (int size = CPU_SETSIZE; size <= (1 << 20); size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (set == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(size);
    CPU_ZERO_S(bytes, set);
    // The kernel refuses a set smaller than its own CPU mask with EINVAL, which is the one error
    // worth another round with a set twice the size. After any other error the count of online
    // CPUs is used, which takes no account of affinity.
    if (sched_getaffinity(0, bytes, set) == 0) {
      const int count = CPU_COUNT_S(bytes, set);
      CPU_FREE(set);
      return static_cast<std::uint32_t>(std::max(count, 1));
    }
    CPU_FREE(set);
    if (errno != EINVAL) break;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::uint32_t>(online) : 1;
}

// One os-release value: quoted values lose their quotes and shell escapes.
std::string unquote(std::string_view value) {
  // Single quotes keep everything between them literal, so backslashes stay.
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    return std::string(value.substr(1, value.size() - 2));
  }
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    std::string out;
    const std::string_view inner = value.substr(1, value.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
      // A backslash is dropped and the character after it kept, whatever it is; a backslash at the
      // very end stays.
      if (inner[i] == '\\' && i + 1 < inner.size()) ++i;
      out += inner[i];
    }
    return out;
  }
  return std::string(value);
}

}  // namespace

std::string command_line_from_proc(std::string_view cmdline) {
  // Every argument ends with a NUL; the last one may lack it if the process rewrote it.
  if (!cmdline.empty() && cmdline.back() == '\0') cmdline.remove_suffix(1);
  if (cmdline.empty()) return {};
  std::string joined;
  bool first = true;
  // Only one trailing NUL was removed, so empty arguments still count and show up as extra spaces.
  for (std::string_view arg : split(cmdline, '\0')) {
    if (!first) joined += ' ';
    first = false;
    joined += arg;
  }
  return support::lossy_utf8(joined);
}

std::optional<CpuQuota> parse_cgroup_v2_cpu_max(std::string_view text) {
  const auto fields = split(trim(text), ' ');
  if (fields.empty() || fields.size() > 2) return std::nullopt;
  if (fields[0] == "max") return std::nullopt;
  auto quota = parse_number<std::uint64_t>(fields[0]);
  // The period is optional in what the kernel accepts; it defaults to 100 ms.
  auto period = fields.size() == 2 ? parse_number<std::uint64_t>(fields[1]) : std::optional<std::uint64_t>(100000);
  // cpus_within_quota divides by the period, so a zero must not get through.
  if (!quota || !period || *period == 0) return std::nullopt;
  return CpuQuota{*quota, *period};
}

// The quota is parsed as signed so that "-1" is read as a number and then turned down as no limit.
std::optional<CpuQuota> parse_cgroup_v1_quota(std::string_view quota_text, std::string_view period_text) {
  auto quota = parse_number<std::int64_t>(trim(quota_text));
  auto period = parse_number<std::uint64_t>(trim(period_text));
  if (!quota || *quota < 0 || !period || *period == 0) return std::nullopt;
  return CpuQuota{static_cast<std::uint64_t>(*quota), *period};
}

std::optional<CpuQuota> cgroup_cpu_quota(std::string_view proc_self_cgroup, const fs::path& cgroup_root) {
  std::optional<std::string_view> v2_path;
  std::optional<std::string_view> v1_path;
  for (std::string_view line : split(proc_self_cgroup, '\n')) {
    // "hierarchy-id:controller,list:path"; the path may itself hold ':'.
    const auto first = line.find(':');
    if (first == std::string_view::npos) continue;
    const auto second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    // The v2 hierarchy's line has the form "0::/path", with id 0 and no controllers.
    if (id == "0" && controllers.empty()) {
      v2_path = path;
      continue;
    }
    for (std::string_view controller : split(controllers, ',')) {
      // Names are compared whole, as "cpuset" and "cpuacct" are other controllers.
      // "4:cpu,cpuacct:/jobs/a" gives "/jobs/a".
      if (controller == "cpu") v1_path = path;
    }
  }
  if (v2_path) {
    // Both hierarchies can be mounted at once with the cpu controller still on v1, so finding no
    // v2 quota does not end the search.
    if (auto quota = v2_quota(*v2_path, cgroup_root)) return quota;
  }
  if (v1_path) return v1_quota(*v1_path, cgroup_root);
  return std::nullopt;
}

std::uint32_t cpus_within_quota(std::uint32_t affinity_cpus, std::optional<CpuQuota> quota) {
  std::uint32_t cpus = std::max<std::uint32_t>(affinity_cpus, 1);
  if (!quota) return cpus;
  // Whole CPUs only: a quota of 1.5 CPUs cannot keep two threads busy.
  const std::uint64_t paid_for = std::max<std::uint64_t>(quota->quota / quota->period, 1);
  // With 8 CPUs, 250000/100000 pays for 2, and 50000/100000 rounds down to 0 and is raised to 1.
  // The result never exceeds `cpus`, so the cast loses nothing.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(cpus, paid_for));
}

std::optional<std::string> os_release_name(std::string_view os_release) {
  std::optional<std::string> pretty, name, version;
  for (std::string_view line : split(os_release, '\n')) {
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    std::string value = unquote(trim(line.substr(eq + 1)));
    // An empty value counts as missing, so that the next choice of name gets its turn.
    if (value.empty()) continue;
    if (key == "PRETTY_NAME") pretty = std::move(value);
    else if (key == "NAME") name = std::move(value);
    else if (key == "VERSION") version = std::move(value);
  }
  if (pretty) return support::lossy_utf8(*pretty);
  if (name && version) return support::lossy_utf8(*name + " " + *version);
  if (name) return support::lossy_utf8(*name);
  return std::nullopt;
}

std::string os_text(const std::optional<std::string>& name, const std::optional<std::string>& kernel) {
  return (name ? *name : std::string(UNKNOWN_FACT)) + " (" + (kernel ? *kernel : std::string(UNKNOWN_FACT)) + ")";
}

SystemFacts collect_system_facts(std::string python_version) {
  SystemFacts facts;
  facts.command = command_line_from_proc(read_file("/proc/self/cmdline").value_or(""));

  std::optional<CpuQuota> quota;
  if (auto cgroup = read_file("/proc/self/cgroup")) quota = cgroup_cpu_quota(*cgroup, "/sys/fs/cgroup");
  facts.cpus = cpus_within_quota(affinity_cpus(), quota);

  facts.python_version = std::move(python_version);

  std::optional<std::string> os_release = read_file("/etc/os-release");
  // The second path is tried only when the first cannot be read, not when it lacks a name.
  if (!os_release) os_release = read_file("/usr/lib/os-release");
  std::optional<std::string> kernel;
  struct utsname names {};
  if (uname(&names) == 0 && names.release[0] != '\0') kernel = support::lossy_utf8(names.release);
  facts.os = os_text(os_release ? os_release_name(*os_release) : std::nullopt, kernel);

  char host[256] = {};
  // A truncated name is not NUL-terminated on every libc: the last byte stays zero.
  if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
    facts.hostname = support::lossy_utf8(host);
  } else {
    facts.hostname = std::string(UNKNOWN_FACT);
  }
  return facts;
}

}  // namespace quillbeam::report
