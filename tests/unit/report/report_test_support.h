// Shared pieces of the report tests: an archive that remembers what was added, and a
// tracker with named functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/archiver.h"
#include "memtrack/callstack.h"
#include "state/tracking_command.h"

namespace quillbeam::report::testing {

class RecordingArchiver final : public archive::Archiver {
 public:
  // Adding `fail_at` fails with `failure` and records nothing.
  explicit RecordingArchiver(std::string fail_at = {}, std::string failure = "disk full")
      : fail_at_(std::move(fail_at)), failure_(std::move(failure)) {}

  Result<void> add_file(std::string_view path, std::string_view contents) override {
    if (!fail_at_.empty() && path == fail_at_) return support::fail(failure_);
    files.emplace_back(std::string(path), std::string(contents));
    return {};
  }
  Result<void> finish() && override { return {}; }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [name, contents] : files) out.push_back(name);
    return out;
  }
  const std::string* contents(std::string_view name) const {
    for (const auto& [n, c] : files) {
      if (n == name) return &c;
    }
    return nullptr;
  }

  std::vector<std::pair<std::string, std::string>> files;

 private:
  std::string fail_at_;
  std::string failure_;
};

using state::Tracker;

inline Tracker make_tracker() { return Tracker("quillbeam-result", memtrack::HashingFunctionLocations()); }

// The callstack id of (function id, line) call sites, outermost first.
inline memtrack::CallstackId stack(Tracker& tracker, std::vector<std::pair<std::uint64_t, std::uint16_t>> sites) {
  std::vector<memtrack::CallSiteId> calls;
  for (auto [id, line] : sites) calls.emplace_back(memtrack::FunctionId(id), line);
  return tracker.get_callstack_id(memtrack::Callstack::from_vec(std::move(calls)));
}

inline constexpr memtrack::ProcessUid PARENT{0};
inline constexpr std::uint64_t MIB = 1048576;

}  // namespace quillbeam::report::testing
