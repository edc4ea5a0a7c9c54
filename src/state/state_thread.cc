// The memory state thread: the one place where memory is accounted. It owns the tracker
// and applies the commands of every thread and every child process in arrival order.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>

#include "state/tracking_command.h"
#include "state/update_state.h"
#include "support/failure.h"
#include "support/log.h"
#include "support/tracking_gate.h"
#include "support/wording.h"

namespace quillbeam::state {

// Applies memory commands one at a time to a single TrackerState and answers the requests among
// them. run_parent_state_thread pulls each command from the channel and hands it to run_command,
// which books callstack registrations itself and visits Runner for the rest. The two meet in
// fingerprint_ids: a registration fills it, and later allocations find their callstack id there,
// so a registration has to arrive first. A snapshot request only queues a copy, which
// advance_snapshots carries forward between batches of commands. The state has no lock here, since
// the loop's thread creates it and is the one that changes it.
TrackerState::TrackerState()
    : tracker(kResultPath, memtrack::HashingFunctionLocations()),
      fingerprint_ids(support::new_hashmap<CallstackFingerprint, memtrack::CallstackId>()) {}

namespace {

// An empty result means the fingerprint has no registration yet; each caller decides whether that
// drops the command or passes on without an id.
std::optional<memtrack::CallstackId> lookup(const TrackerState& state, const CallstackFingerprint& fingerprint) {
  auto it = state.fingerprint_ids.find(fingerprint);
  if (it == state.fingerprint_ids.end()) return std::nullopt;
  return it->second;
}

// One overload per command type, as std::visit needs. Commands come by non-const reference so that
// strings and reply senders can be moved out, which leaves a command spent after its visit.
struct Runner {
  TrackerState& state;

  void operator()(AddAllocationCommand& c) {
    // A fingerprint not registered yet: another thread's registration is still on its
    // way. The allocation is ignored rather than misattributed.
    if (auto id = lookup(state, c.callstack_fingerprint)) state.tracker.add_allocation(c.pid, c.address, c.size, *id);
  }
  // Not filtered the way additions are: when an addition was ignored for its fingerprint, the
  // matching free still reaches the tracker, with an address it was never given.
  void operator()(RemoveAllocationCommand& c) { state.tracker.free_allocation(c.pid, c.address); }
  void operator()(AddMmapCommand& c) {
    if (auto id = lookup(state, c.callstack_fingerprint)) state.tracker.add_anon_mmap(c.pid, c.address, c.size, *id);
  }
  void operator()(RemoveMmapCommand& c) { state.tracker.free_anon_mmap(c.pid, c.address, c.size); }
  void operator()(DetachAllocationCommand& c) { state.tracker.detach_allocation(c.pid, c.address); }
  void operator()(AttachAllocationCommand& c) {
    std::optional<memtrack::CallstackId> id;
    // The callstack matters only when bytes were added. Unlike the add commands, an unknown
    // fingerprint does not drop this one: the tracker still learns of the new address and size,
    // with an empty id.
    if (c.added != 0) id = lookup(state, c.callstack_fingerprint);
    state.tracker.attach_allocation(c.pid, c.old_address, c.new_address, c.added, c.old_size, c.new_size, id);
  }
  void operator()(DetachMmapCommand& c) { state.tracker.detach_anon_mmap(c.pid, c.address, c.size); }
  // Carries no fingerprint, so an unknown callstack cannot hold back the move.
  void operator()(AttachMmapCommand& c) {
    state.tracker.attach_anon_mmap(c.pid, c.old_address, c.new_address, c.size);
  }
  void operator()(ReleaseProcessCommand& c) { state.tracker.release_process(c.pid); }
  void operator()(RegisterFunctionCommand& c) {
    state.tracker.function_locations().add_function(c.id, std::move(c.filename), std::move(c.function));
  }
  // Never reached through run_command, but std::visit does not compile without an overload for
  // this alternative.
  void operator()(RegisterCallstackCommand&) {}  // handled by run_command
  // The tracker goes first because the timeline restarts from the total it reports afterwards.
  // fingerprint_ids stays: a process sends each callstack once, so after clearing it, allocations
  // from callstacks already sent would be ignored.
  void operator()(ResetCommand&) {
    state.tracker.reset(kResultPath);
    state.memory_timeline.reset(state.tracker.get_current_allocated_bytes());
  }
  void operator()(SnapshotCommand& c) {
    // Brings the peak up to date before the copy is set up from it.
    state.tracker.check_if_new_peak();
    // Only queues the work. The timeline is read now, at the command's place in the order, and not
    // when the copy completes many commands later.
    state.snapshots.push_back(SnapshotInProgress{memtrack::PeakSnapshotCopy(state.tracker, std::move(c.also_named)),
                                                 std::move(c.sender), state.memory_timeline.timeline()});
  }
  void operator()(MemoryTickCommand& c) {
    state.memory_timeline.tick(c.elapsed_ms, c.rss_bytes, state.tracker.get_current_allocated_bytes());
  }
  void operator()(GetCurrentAllocatedMemoryCommand& c) {
    state.tracker.check_if_new_peak();
    AllocatedMemory reply{state.tracker.get_peak_allocated_bytes(), state.tracker.get_current_allocated_bytes()};
    // A requester that has gone away costs a log line; the thread carries on.
    if (!c.sender.send(reply)) {
      support::log_error("quillbeam::memory::state", support::wording::STATUS_REPLY_FAILED);
    }
  }
};

// Quotes and escapes text for the trace. The bytes are read as unsigned char because a signed one
// would make those from 0x80 up negative, and they would pass the test for control characters; as
// it is, UTF-8 sequences go through unchanged.
std::string debug_text(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string debug_fingerprint(const CallstackFingerprint& f) {
  return fmt::format("CallstackFingerprint {{ hash1: {}, hash2: {} }}", f.hash1, f.hash2);
}

std::string debug_callstack(const memtrack::Callstack& callstack) {
  std::string calls;
  for (const auto& site : callstack.calls) {
    if (!calls.empty()) calls += ", ";
    calls += fmt::format("CallSiteId {{ function: FunctionId({}), line_number: {} }}", site.function.as_u64(),
                         site.line_number);
  }
  std::string cached(support::wording::TRACE_NO_CACHED_ID);
  if (callstack.cached_callstack_id) {
    cached = fmt::format(support::wording::TRACE_CACHED_ID, callstack.cached_callstack_id->first,
                         callstack.cached_callstack_id->second);
  }
  return fmt::format("Callstack {{ calls: [{}], cached_callstack_id: {} }}", calls, cached);
}

// Takes commands by const reference, since the same command is run after it has been described.
struct Describer {
  std::string operator()(const AddAllocationCommand& c) const {
    return fmt::format(
        "AddAllocationCommand(AddAllocationCommand {{ pid: {}, callstack_fingerprint: {}, address: {}, size: {} }})",
        c.pid.value, debug_fingerprint(c.callstack_fingerprint), c.address, c.size);
  }
  std::string operator()(const RemoveAllocationCommand& c) const {
    return fmt::format("RemoveAllocationCommand(RemoveAllocationCommand {{ pid: {}, address: {} }})", c.pid.value,
                       c.address);
  }
  std::string operator()(const AddMmapCommand& c) const {
    return fmt::format(
        "AddMmapCommand(AddMmapCommand {{ pid: {}, callstack_fingerprint: {}, address: {}, size: {} }})", c.pid.value,
        debug_fingerprint(c.callstack_fingerprint), c.address, c.size);
  }
  std::string operator()(const RemoveMmapCommand& c) const {
    return fmt::format("RemoveMmapCommand(RemoveMmapCommand {{ pid: {}, address: {}, size: {} }})", c.pid.value,
                       c.address, c.size);
  }
  std::string operator()(const DetachAllocationCommand& c) const {
    return fmt::format("DetachAllocationCommand(DetachAllocationCommand {{ pid: {}, address: {} }})", c.pid.value,
                       c.address);
  }
  std::string operator()(const AttachAllocationCommand& c) const {
    return fmt::format(
        "AttachAllocationCommand(AttachAllocationCommand {{ pid: {}, callstack_fingerprint: {}, old_address: {}, "
        "new_address: {}, added: {}, old_size: {}, new_size: {} }})",
        c.pid.value, debug_fingerprint(c.callstack_fingerprint), c.old_address, c.new_address, c.added, c.old_size,
        c.new_size);
  }
  std::string operator()(const DetachMmapCommand& c) const {
    return fmt::format("DetachMmapCommand(DetachMmapCommand {{ pid: {}, address: {}, size: {} }})", c.pid.value,
                       c.address, c.size);
  }
  std::string operator()(const AttachMmapCommand& c) const {
    return fmt::format(
        "AttachMmapCommand(AttachMmapCommand {{ pid: {}, old_address: {}, new_address: {}, size: {} }})", c.pid.value,
        c.old_address, c.new_address, c.size);
  }
  std::string operator()(const ReleaseProcessCommand& c) const {
    return fmt::format("ReleaseProcessCommand(ReleaseProcessCommand {{ pid: {} }})", c.pid.value);
  }
  std::string operator()(const RegisterFunctionCommand& c) const {
    return fmt::format(
        "RegisterFunctionCommand(RegisterFunctionCommand {{ id: FunctionId({}), filename: {}, function: {} }})",
        c.id.as_u64(), debug_text(c.filename), debug_text(c.function));
  }
  std::string operator()(const RegisterCallstackCommand& c) const {
    return fmt::format("RegisterCallstackCommand(RegisterCallstackCommand {{ fingerprint: {}, callstack: {} }})",
                       debug_fingerprint(c.fingerprint), debug_callstack(c.callstack));
  }
  std::string operator()(const ResetCommand&) const { return "ResetCommand(ResetCommand)"; }
  // Returned without going through fmt, so the braces are single here, not doubled.
  std::string operator()(const SnapshotCommand&) const { return "SnapshotCommand(SnapshotCommand { .. })"; }
  std::string operator()(const MemoryTickCommand& c) const {
    return fmt::format("MemoryTickCommand(MemoryTickCommand {{ elapsed_ms: {}, rss_bytes: {} }})", c.elapsed_ms,
                       c.rss_bytes);
  }
  std::string operator()(const GetCurrentAllocatedMemoryCommand&) const {
    return "GetCurrentAllocatedMemoryCommand(GetCurrentAllocatedMemoryCommand { .. })";
  }
};

void write_stdout(const std::string& text) { support::write_fd(1, text); }

}  // namespace

void run_command(TrackingCommandEnum command, TrackerState& state) {
  if (auto* c = std::get_if<RegisterCallstackCommand>(&command)) {
    memtrack::CallstackId id = state.tracker.get_callstack_id(c->callstack);
    // try_emplace leaves an existing entry alone and returns it, so the old id can be compared
    // with the new one. Repeats are expected: every process sends its own registrations, and the
    // same callstack has the same fingerprint in each.
    auto [it, inserted] = state.fingerprint_ids.try_emplace(c->fingerprint, id);
    if (!inserted) {
#if QUILLBEAM_CHECKING
      QB_ASSERT(it->second == id, "assertion failed: fingerprint registered again with a different callstack: {} != {}",
                it->second, id);
#endif
      // The latest id wins for later lookups; what was already booked under the earlier one is not
      // touched.
      it->second = id;
    }
    return;
  }
  std::visit(Runner{state}, command);
}

// Works on the oldest snapshot first and returns whether any remain. The deadline is tested after
// the work, so each call makes at least one attempt at the front copy.
bool advance_snapshots(TrackerState& state, memtrack::PeakSnapshotCopy::Clock::time_point deadline) {
  while (!state.snapshots.empty()) {
    SnapshotInProgress& front = state.snapshots.front();
    // Out of time: the copy stays at the front and resumes in the next slice.
    if (!front.copy.advance(state.tracker, state.tracker.function_locations(), deadline)) return true;
    memtrack::MemorySnapshot snapshot = front.copy.take();
    snapshot.timeline = std::move(front.timeline);
    // A failed send is logged and the entry is still popped below; otherwise it would block the
    // snapshots queued behind it.
    if (!front.sender.send(std::move(snapshot))) {
      support::log_error("quillbeam::memory::state", support::wording::SNAPSHOT_REPLY_FAILED);
    }
    state.snapshots.pop_front();
    if (memtrack::PeakSnapshotCopy::Clock::now() >= deadline) break;
  }
  return !state.snapshots.empty();
}

std::string debug_string(const TrackingCommandEnum& command) { return std::visit(Describer{}, command); }

void run_parent_state_thread(CommandReceiver receiver, bool trace) {
  // Comes before the first allocation here: recording this thread's own memory would feed new
  // commands into the channel it is draining.
  support::stop_tracking_forever();
  // A job's snapshot is copied in slices of this length, with up to this many commands
  // applied between two slices: the commands of every thread keep being applied (and
  // answered) while a big peak is copied, and the copy still gets through under a flood.
  constexpr auto kSlice = std::chrono::milliseconds(1);
  constexpr int kCommandsBetweenSlices = 256;
  // The thread must keep draining even if the tracker fails: a failure here ends the
  // thread (contained by its start routine), which closes the channel.
  TrackerState& state = *new TrackerState();
  // With no snapshot pending the loop sleeps in recv; with one pending it polls, so that the copy
  // advances even when no commands arrive.
  for (;;) {
    std::optional<TrackingCommandEnum> command;
    if (state.snapshots.empty()) {
      command = receiver.recv();
      if (!command) break;
    } else {
      // With 600 commands waiting, the batches are 256, 256 and 88, with a slice of copying after
      // each while a snapshot is pending.
      for (int applied = 0; applied < kCommandsBetweenSlices; ++applied) {
        command = receiver.try_recv();
        // Empty ends only the batch. A closed channel is noticed by recv above, once the pending
        // snapshots are finished.
        if (!command) break;
        if (trace) write_stdout("COMMAND: " + debug_string(*command) + "\n");
        run_command(std::move(*command), state);
        // Observed per command, not per batch: a total going from 10 to 50 and back to 20 within
        // one batch would otherwise show only 20.
        state.memory_timeline.observe(state.tracker.get_current_allocated_bytes());
      }
      advance_snapshots(state, memtrack::PeakSnapshotCopy::Clock::now() + kSlice);
      // The batch has already used up its commands, so the single-command path below must be
      // skipped.
      continue;
    }
    // Described before it runs, because run_command takes the command's contents.
    if (trace) write_stdout("COMMAND: " + debug_string(*command) + "\n");
    run_command(std::move(*command), state);
    // Every change of the total passes here, so the series misses no high point.
    state.memory_timeline.observe(state.tracker.get_current_allocated_bytes());
  }
  // Reached only through the break on a closed channel; an exception leaving the loop skips it.
  delete &state;
}

}  // namespace quillbeam::state
