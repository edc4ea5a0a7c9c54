// The memory commands. Every thread (and every child process) sends them; the memory
// state thread of the parent applies them in arrival order. The first eleven also cross
// processes, so their field order is a wire format.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "memtrack/callstack.h"
#include "memtrack/function_id.h"
#include "memtrack/hashing_function_locations.h"
#include "memtrack/memory_snapshot.h"
#include "memtrack/memory_timeline.h"
#include "memtrack/process_uid.h"
#include "memtrack/tracker.h"
#include "state/callstack_fingerprint.h"
#include "support/channel.h"
#include "support/keyed_hash.h"
#include "support/wording.h"
#include "wire/wire_traits.h"

namespace quillbeam::state {

using memtrack::ProcessUid;
using Tracker = memtrack::AllocationTracker<memtrack::HashingFunctionLocations>;

struct AddAllocationCommand {
  ProcessUid pid;
  CallstackFingerprint callstack_fingerprint;
  std::uint64_t address = 0;
  std::uint64_t size = 0;
  static constexpr auto wire_fields() {
    return std::tuple{&AddAllocationCommand::pid, &AddAllocationCommand::callstack_fingerprint,
                      &AddAllocationCommand::address, &AddAllocationCommand::size};
  }
};

struct RemoveAllocationCommand {
  ProcessUid pid;
  std::uint64_t address = 0;
  static constexpr auto wire_fields() {
    return std::tuple{&RemoveAllocationCommand::pid, &RemoveAllocationCommand::address};
  }
};

struct AddMmapCommand {
  ProcessUid pid;
  CallstackFingerprint callstack_fingerprint;
  std::uint64_t address = 0;
  std::uint64_t size = 0;
  static constexpr auto wire_fields() {
    return std::tuple{&AddMmapCommand::pid, &AddMmapCommand::callstack_fingerprint, &AddMmapCommand::address,
                      &AddMmapCommand::size};
  }
};

struct RemoveMmapCommand {
  ProcessUid pid;
  std::uint64_t address = 0;
  std::uint64_t size = 0;
  static constexpr auto wire_fields() {
    return std::tuple{&RemoveMmapCommand::pid, &RemoveMmapCommand::address, &RemoveMmapCommand::size};
  }
};

struct RegisterFunctionCommand {
  memtrack::FunctionId id;
  std::string filename;
  std::string function;
  static constexpr auto wire_fields() {
    return std::tuple{&RegisterFunctionCommand::id, &RegisterFunctionCommand::filename,
                      &RegisterFunctionCommand::function};
  }
};

struct RegisterCallstackCommand {
  CallstackFingerprint fingerprint;
  memtrack::Callstack callstack;
  static constexpr auto wire_fields() {
    return std::tuple{&RegisterCallstackCommand::fingerprint, &RegisterCallstackCommand::callstack};
  }
};

struct ResetCommand {
  static constexpr auto wire_fields() { return std::tuple{}; }
};

// A block that is about to change size or place (realloc): its record leaves its address
// before the C library may give that address to another thread, and waits for the
// matching attach.
struct DetachAllocationCommand {
  ProcessUid pid;
  std::uint64_t address = 0;
  static constexpr auto wire_fields() {
    return std::tuple{&DetachAllocationCommand::pid, &DetachAllocationCommand::address};
  }
};

// The block detached at `old_address` (0: none was) now lives at `new_address` (0: it is
// no longer one free would report), went from `old_size` to `new_size` usable bytes, and
// carries `added` sampled bytes more; added bytes belong to the sender's callstack, and
// take the whole block with them.
struct AttachAllocationCommand {
  ProcessUid pid;
  CallstackFingerprint callstack_fingerprint;
  std::uint64_t old_address = 0;
  std::uint64_t new_address = 0;
  std::uint64_t added = 0;
  std::uint64_t old_size = 0;
  std::uint64_t new_size = 0;
  static constexpr auto wire_fields() {
    return std::tuple{&AttachAllocationCommand::pid,         &AttachAllocationCommand::callstack_fingerprint,
                      &AttachAllocationCommand::old_address, &AttachAllocationCommand::new_address,
                      &AttachAllocationCommand::added,       &AttachAllocationCommand::old_size,
                      &AttachAllocationCommand::new_size};
  }
};

// The same pair for a mapping that mremap moves or resizes.
struct DetachMmapCommand {
  ProcessUid pid;
  std::uint64_t address = 0;
  std::uint64_t size = 0;
  static constexpr auto wire_fields() {
    return std::tuple{&DetachMmapCommand::pid, &DetachMmapCommand::address, &DetachMmapCommand::size};
  }
};

struct AttachMmapCommand {
  ProcessUid pid;
  std::uint64_t old_address = 0;
  std::uint64_t new_address = 0;
  std::uint64_t size = 0;
  static constexpr auto wire_fields() {
    return std::tuple{&AttachMmapCommand::pid, &AttachMmapCommand::old_address, &AttachMmapCommand::new_address,
                      &AttachMmapCommand::size};
  }
};

// A child's connection ended: whatever it still has recorded is released. Only the
// parent's own connection tasks send it; it never arrives from a child.
struct ReleaseProcessCommand {
  ProcessUid pid;
  static constexpr std::string_view wire_unencodable =
      support::wording::UNENCODABLE_RELEASE_PROCESS;
};

// The end of a job: the state thread checks for a peak, copies what the report needs of
// it (with the names of `also_named`, the run-time samples' functions) and answers at
// once; the report is written elsewhere.
struct SnapshotCommand {
  std::vector<memtrack::FunctionId> also_named;
  support::Sender<memtrack::MemorySnapshot> sender;
  static constexpr std::string_view wire_unencodable =
      support::wording::UNENCODABLE_SNAPSHOT;
};

struct AllocatedMemory {
  std::uint64_t peak_bytes = 0;
  std::uint64_t current_bytes = 0;
};

struct GetCurrentAllocatedMemoryCommand {
  support::Sender<AllocatedMemory> sender;
  static constexpr std::string_view wire_unencodable =
      support::wording::UNENCODABLE_STATUS;
};

// A sampler tick of the running job: the interval since the previous tick ends here, with
// the process tree's resident size that the sampler just read. Only a parent's own
// sampler sends it.
struct MemoryTickCommand {
  std::uint64_t elapsed_ms = 0;
  std::uint64_t rss_bytes = 0;
  static constexpr std::string_view wire_unencodable =
      "the enum variant TrackingCommandEnum::MemoryTickCommand cannot be serialized";
};

using TrackingCommandEnum =
    std::variant<AddAllocationCommand, RemoveAllocationCommand, AddMmapCommand, RemoveMmapCommand,
                 RegisterFunctionCommand, RegisterCallstackCommand, ResetCommand, DetachAllocationCommand,
                 AttachAllocationCommand, DetachMmapCommand, AttachMmapCommand, ReleaseProcessCommand, SnapshotCommand,
                 GetCurrentAllocatedMemoryCommand, MemoryTickCommand>;

using FingerprintToCallstackId = support::HashMap<CallstackFingerprint, memtrack::CallstackId>;

// A job's snapshot being copied between commands, and where it goes when complete.
struct SnapshotInProgress {
  memtrack::PeakSnapshotCopy copy;
  support::Sender<memtrack::MemorySnapshot> sender;
  // Memory over time up to the command.
  memtrack::MemoryTimeline timeline;
};

// Owned by the memory state thread alone.
struct TrackerState {
  Tracker tracker;
  FingerprintToCallstackId fingerprint_ids;
  // Oldest first; each holds the peak as it was when its command arrived.
  std::deque<SnapshotInProgress> snapshots;
  memtrack::MemoryTimelineRecorder memory_timeline;

  TrackerState();
};

inline constexpr const char* kResultPath = "quillbeam-result";

// The process a memory command speaks for; nothing for commands that belong to none.
inline std::optional<ProcessUid> process_of(const TrackingCommandEnum& command) {
  return std::visit(
      []<class C>(const C& c) -> std::optional<ProcessUid> {
        if constexpr (requires { c.pid; }) {
          return c.pid;
        } else {
          return std::nullopt;
        }
      },
      command);
}

// Applies one command (consuming it). A snapshot command only starts its copy: the copy
// proceeds in advance_snapshots(), between commands.
void run_command(TrackingCommandEnum command, TrackerState& state);

// Copies snapshots until `deadline` (always some work, however late) and sends each one
// that is complete. True while some are still unfinished.
bool advance_snapshots(TrackerState& state, memtrack::PeakSnapshotCopy::Clock::time_point deadline);

// "AddAllocationCommand(AddAllocationCommand { pid: 12, ... })": what QUILLBEAM_TRACE prints.
std::string debug_string(const TrackingCommandEnum& command);

}  // namespace quillbeam::state

namespace quillbeam::wire {
// The release of a process, snapshot, status and tick commands never cross processes.
template <>
inline constexpr std::size_t wire_decodable_alternatives<state::TrackingCommandEnum> = 11;
}  // namespace quillbeam::wire
