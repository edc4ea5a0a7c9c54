// How the report names and colours thread statuses.
#pragma once

#include <string_view>

#include "perf/thread_status.h"
#include "render/rgb.h"

namespace quillbeam::report {

using perf::ThreadStatus;


inline constexpr std::string_view STATUS_RUNNING = "\u27a4 CPU \u27a4";
inline constexpr std::string_view STATUS_WAITING = "\u29d7 Waiting \u29d7";
inline constexpr std::string_view STATUS_UNINTERRUPTIBLE = "\u29d7 Uninterruptible wait \u29d7";
inline constexpr std::string_view STATUS_OTHER = "? Other ?";
// Slices in which a thread did not exist (yet, or any more).
inline constexpr std::string_view STATUS_UNSTARTED = "\u25b7 (Unstarted thread) \u25b7";
inline constexpr std::string_view STATUS_DEAD = "\u25aa (Finished thread) \u25aa";

// The innermost frame of a stack sampled in this status.
constexpr std::string_view get_extended_name(ThreadStatus status) {
  switch (status) {
    case ThreadStatus::Running: return STATUS_RUNNING;
    case ThreadStatus::Waiting: return STATUS_WAITING;
    case ThreadStatus::Uninterruptible: return STATUS_UNINTERRUPTIBLE;
    case ThreadStatus::Other: break;
  }
  return STATUS_OTHER;
}

// Chart legends.
constexpr std::string_view get_display_text(ThreadStatus status) {
  switch (status) {
    case ThreadStatus::Running: return "CPU";
    case ThreadStatus::Waiting: return "Waiting";
    case ThreadStatus::Uninterruptible: return "Uninterruptible wait";
    case ThreadStatus::Other: break;
  }
  return "Other";
}

// The timeline data's key for the status.
constexpr std::string_view get_json_name(ThreadStatus status) {
  switch (status) {
    case ThreadStatus::Running: return "Running";
    case ThreadStatus::Waiting: return "Waiting";
    case ThreadStatus::Uninterruptible: return "Uninterruptible";
    case ThreadStatus::Other: break;
  }
  return "Other";
}

// Only running stands out; every kind of waiting shares one colour.
constexpr render::Rgb get_color(ThreadStatus status) {
  if (status == ThreadStatus::Running) return render::Rgb{0xb2, 0xb2, 0xff};
  return render::Rgb{0xff, 0xb2, 0x64};
}

// "#" and the three bytes in lowercase hexadecimal without leading zeros.
std::string get_css_color(ThreadStatus status);

}  // namespace quillbeam::report
