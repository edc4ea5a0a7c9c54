// UPDATE_STATE: the process-wide sending side of the memory state thread. The interposed
// allocation functions report through it, the Python integration registers functions and
// callstacks, jobs reset, query and dump the tracker. It is statically initialised
// because it is reached from inside malloc.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "memtrack/callstack.h"
#include "memtrack/function_id.h"
#include "state/callstack_fingerprint.h"
#include "state/tracking_command.h"
#include "support/channel.h"
#include "support/profiling_broken.h"
#include "support/tracking_gate.h"

namespace quillbeam::state {

struct ProcessRole;
using support::NoTracking;
using CommandSender = support::Sender<TrackingCommandEnum>;
using CommandReceiver = support::Receiver<TrackingCommandEnum>;

enum class StateThreadState { NotStarted, Started, Stopped };

// Computes the calling thread's fingerprint (and registers its callstack once). Set by
// the Python integration at start-up; until then reports carry no fingerprint and are
// not sent.
using FingerprintProvider = CallstackFingerprint (*)(const NoTracking&);
void set_fingerprint_provider(FingerprintProvider provider);

// Called once, by the thread that makes the first sampled report after it is set (a
// forked child connects to its parent only when it has something to say). It runs
// inside the allocator: it may only flag and schedule, never allocate or start threads.
using FirstReportHook = void (*)();
void set_first_report_hook(FirstReportHook hook);

// How many commands may wait for the state thread (or, in a child, for the IPC thread).
// A profiler that falls this far behind (a few tens of megabytes of commands) stops
// profiling with one notice rather than take the program's memory.
inline constexpr std::size_t kCommandBacklogLimit = std::size_t{1} << 18;

class SendToStateThread {
 public:
  constexpr SendToStateThread() = default;
  constexpr explicit SendToStateThread(std::size_t backlog_limit) : backlog_limit_(backlog_limit) {}

  void start_thread(const ProcessRole& role);
  CommandSender get_sender();
  bool is_tracking();
  // is_tracking() without the lock (the fork handlers hold it).
  bool reporting() const { return started_.load(std::memory_order_acquire); }
  StateThreadState current_state();

  bool try_send(const NoTracking& guard, TrackingCommandEnum command);

  // Reporting operations: each runs inside a containment boundary.
  void add_allocation(const NoTracking& guard, std::uint64_t address, std::uint64_t size);
  void add_mmap(const NoTracking& guard, std::uint64_t address, std::uint64_t length);
  void remove_allocation(const NoTracking& guard, std::uint64_t address);
  void remove_mmap(const NoTracking& guard, std::uint64_t address, std::uint64_t length);
  // realloc and mremap: the record leaves its address before the block can move, and is
  // attached again where the block ends up (see the commands).
  void detach_allocation(const NoTracking& guard, std::uint64_t address);
  void attach_allocation(const NoTracking& guard, std::uint64_t old_address, std::uint64_t new_address,
                         std::uint64_t added, std::uint64_t old_size, std::uint64_t new_size);
  void detach_mmap(const NoTracking& guard, std::uint64_t address, std::uint64_t length);
  void attach_mmap(const NoTracking& guard, std::uint64_t old_address, std::uint64_t new_address,
                   std::uint64_t length);
  void register_function(const NoTracking& guard, memtrack::FunctionId id, std::string filename,
                         std::string function);
  void register_callstack(const NoTracking& guard, CallstackFingerprint fingerprint, memtrack::Callstack callstack);
  void reset(const NoTracking& guard);
  // The end of a job: the memory peak as the report needs it, with the names of
  // `also_named` too. Waits (interpreter lock released) while the state thread works
  // through the commands before it; nothing when it never answers.
  std::optional<memtrack::MemorySnapshot> snapshot(const NoTracking& guard,
                                                   std::vector<memtrack::FunctionId> also_named);
  std::optional<AllocatedMemory> get_current_allocated_memory(const NoTracking& guard);
  // A sampler tick of the running job, with the process tree's resident size.
  void memory_tick(const NoTracking& guard, std::uint64_t elapsed_ms, std::uint64_t rss_bytes);

  void abort_profiling();
  // The command channel is full: says so once and stops profiling.
  void fell_behind();
  void shutdown();

  // Fork safety: the state lock is taken around fork. The child forgets the parent's
  // channel (and its own process id) and drops reports until start_thread runs again.
  void lock_for_fork() { mutex_.lock(); }
  void unlock_after_fork_in_parent() { mutex_.unlock(); }
  void reset_after_fork_in_child();

 private:
  template <class Command>
  void send_with_fingerprint(const NoTracking& guard, std::uint64_t address, std::uint64_t size);
  template <class T>
  bool wait_for_recv(support::Receiver<T>& receiver, std::uint64_t limit_ms, T& out);
  bool sender_receiver_gone();
  void set_state(StateThreadState state) {
    state_ = state;
    started_.store(state == StateThreadState::Started, std::memory_order_release);
  }

  // Held only to hand one command to the channel, or to start or stop the thread.
  std::mutex mutex_;
  StateThreadState state_ = StateThreadState::NotStarted;  // guarded by mutex_
  // state_ == Started, readable without the lock.
  std::atomic<bool> started_{false};
  std::size_t backlog_limit_ = kCommandBacklogLimit;
  // Heap-held so this object has no destructor: threads keep allocating during exit.
  CommandSender* sender_ = nullptr;  // guarded by mutex_
};

extern constinit SendToStateThread UPDATE_STATE;

// How far a child's commands have got: queued for the parent, and written to its socket.
// Read from a signal handler, so plain atomics only.
struct ForwardingProgress {
  std::atomic<std::uint64_t> queued{0};
  std::atomic<std::uint64_t> forwarded{0};
  // Set once forwarding has ended (or never will happen in this process).
  std::atomic<bool> ended{false};
};
extern constinit ForwardingProgress FORWARDING;

// The process id, read once.
memtrack::ProcessUid PID();

// Releases (and waits for) the interpreter lock around a blocking wait. Set by the
// Python integration; without it the wait simply blocks.
struct InterpreterLockRelease {
  void* (*release)() = nullptr;
  void (*reacquire)(void*) = nullptr;
};
void set_interpreter_lock_release(InterpreterLockRelease hooks);

// Releases the interpreter lock for its lifetime, when the hooks are set.
class InterpreterLockReleased {
 public:
  InterpreterLockReleased();
  ~InterpreterLockReleased();
  InterpreterLockReleased(const InterpreterLockReleased&) = delete;
  InterpreterLockReleased& operator=(const InterpreterLockReleased&) = delete;

 private:
  void* token_ = nullptr;
};

// A child's queue of commands waiting to be forwarded to the parent (null in a parent).
CommandReceiver* child_command_receiver(const ProcessRole& role);

// The memory state thread's body; `trace` prints every command to standard output.
void run_parent_state_thread(CommandReceiver receiver, bool trace);

}  // namespace quillbeam::state
