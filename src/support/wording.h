// The wording users see, where it quotes another language's syntax. These notices, log
// lines and failure messages keep the exact texts that users' log filters, the trace
// readers and our tests match; they read oddly on purpose. Keep every text as it is.
#pragma once

#include <string_view>

namespace quillbeam::support::wording {

// The tracker's invariants, as a failed check names them.
inline constexpr std::string_view PEAK_BELOW_CURRENT =
    "assertion failed: self.peak_allocated_bytes >= self.current_allocated_bytes";
inline constexpr std::string_view CURRENT_USAGE_SUM =
    "assertion failed: self.current_memory_usage.sum() == self.current_allocated_bytes";
inline constexpr std::string_view PEAK_USAGE_SUM =
    "assertion failed: self.peak_memory_usage.sum() == self.peak_allocated_bytes";

// Two values that must be equal and are not (a format: left, then right).
inline constexpr std::string_view VALUES_DIFFER = "assertion failed: `(left == right)`\n  left: `{}`,\n right: `{}`";

// Arithmetic that must not overflow and did.
inline constexpr std::string_view ADD_OVERFLOW = "attempt to add with overflow";
inline constexpr std::string_view SUBTRACT_OVERFLOW = "attempt to subtract with overflow";
inline constexpr std::string_view MULTIPLY_OVERFLOW = "attempt to multiply with overflow";

// The state thread's channel is gone.
inline constexpr std::string_view STATE_SEND_FAILED =
    "Sending to quillbeam state thread failed SendError(..), stopping tracking.";
inline constexpr std::string_view SNAPSHOT_REPLY_FAILED =
    "quillbeam: Notification of dumping to disk failed: sending on a closed channel";
inline constexpr std::string_view STATUS_REPLY_FAILED =
    "quillbeam: Notification of allocation size failed: sending on a closed channel";

// The value encoding's refusals.
inline constexpr std::string_view UNKNOWN_VARIANT = "invalid value: integer `{}`, expected variant index 0 <= i < {}";
inline constexpr std::string_view UNENCODABLE_RELEASE_PROCESS =
    "the enum variant TrackingCommandEnum::ReleaseProcessCommand cannot be serialized";
inline constexpr std::string_view UNENCODABLE_SNAPSHOT =
    "the enum variant TrackingCommandEnum::SnapshotCommand cannot be serialized";
inline constexpr std::string_view UNENCODABLE_STATUS =
    "the enum variant TrackingCommandEnum::GetCurrentAllocatedMemoryCommand cannot be serialized";

// A failed result as notices show it: "Err(" + the error's debug text + ")".
inline constexpr std::string_view FAILED_RESULT_OPEN = "Err(";
inline constexpr std::string_view FAILED_RESULT_CLOSE = ")";

// A callstack's cached id in QUILLBEAM_TRACE's lines (a format: the two numbers).
inline constexpr std::string_view TRACE_CACHED_ID = "Some(({}, {}))";
inline constexpr std::string_view TRACE_NO_CACHED_ID = "None";

}  // namespace quillbeam::support::wording
