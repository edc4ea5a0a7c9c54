// The memory commands. Every thread (and every child process) sends them; the memory
// state thread of the parent applies them in arrival order. The first seven also cross
// processes, so their field order is a wire format.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <variant>

#include "memtrack/callstack.h"
#include "memtrack/function_id.h"
#include "memtrack/hashing_function_locations.h"
#include "memtrack/process_uid.h"
#include "memtrack/tracker.h"
#include "state/callstack_fingerprint.h"
#include "support/channel.h"
#include "support/keyed_hash.h"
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

// The finished job, handed to the state thread so it can write the report with the
// tracker it owns. Jobs implement it; the state thread knows nothing else about them.
class DumpJob {
 public:
  virtual ~DumpJob() = default;
  virtual void upload_report(Tracker& tracker) = 0;
};

struct DumpReply {};

struct DumpCommand {
  std::shared_ptr<DumpJob> current_job;
  support::Sender<DumpReply> sender;
  static constexpr std::string_view wire_unencodable =
      "the enum variant TrackingCommandEnum::DumpCommand cannot be serialized";
};

struct AllocatedMemory {
  std::uint64_t peak_bytes = 0;
  std::uint64_t current_bytes = 0;
};

struct GetCurrentAllocatedMemoryCommand {
  support::Sender<AllocatedMemory> sender;
  static constexpr std::string_view wire_unencodable =
      "the enum variant TrackingCommandEnum::GetCurrentAllocatedMemoryCommand cannot be serialized";
};

using TrackingCommandEnum =
    std::variant<AddAllocationCommand, RemoveAllocationCommand, AddMmapCommand, RemoveMmapCommand,
                 RegisterFunctionCommand, RegisterCallstackCommand, ResetCommand, DumpCommand,
                 GetCurrentAllocatedMemoryCommand>;

using FingerprintToCallstackId = support::HashMap<CallstackFingerprint, memtrack::CallstackId>;

// Owned by the memory state thread alone.
struct TrackerState {
  Tracker tracker;
  FingerprintToCallstackId fingerprint_ids;

  TrackerState();
};

inline constexpr const char* kResultPath = "quillbeam-result";

// Applies one command (consuming it).
void run_command(TrackingCommandEnum command, TrackerState& state);

// "AddAllocationCommand(AddAllocationCommand { pid: 12, ... })": what QUILLBEAM_TRACE prints.
std::string debug_string(const TrackingCommandEnum& command);

}  // namespace quillbeam::state

namespace quillbeam::wire {
// Dump and status commands hold channel ends: they never cross processes.
template <>
inline constexpr std::size_t wire_decodable_alternatives<state::TrackingCommandEnum> = 7;
}  // namespace quillbeam::wire
