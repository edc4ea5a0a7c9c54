/*
 * Carries memory events from a process's threads to whatever accounts for them: in a parent a
 * state thread started here, in a child a ready-made channel that its IPC thread forwards.
 * Reporting calls wrap their arguments in a command and go through try_send, which offers it to
 * the channel under one mutex and ends profiling if the channel is full or closed. Commands are
 * dropped quietly before start_thread and after a stop. Queries use the same queue with a one-slot
 * reply channel inside the command, so the answer comes after the commands ahead of it. A forked
 * child goes back to the unstarted state.
 */
#include "state/update_state.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "state/process_role.h"
#include "support/failure.h"
#include "support/log.h"
#include "support/thread.h"
#include "support/util.h"
#include "support/wording.h"

namespace quillbeam::state {

constinit SendToStateThread UPDATE_STATE;
constinit ForwardingProgress FORWARDING;

namespace {
constinit std::atomic<FingerprintProvider> FINGERPRINT_PROVIDER{nullptr};
constinit std::atomic<FirstReportHook> FIRST_REPORT_HOOK{nullptr};

// The plain load keeps the usual case, no hook set, free of an atomic write. When several threads
// race past it, the exchange hands the hook to one of them and null to the rest. Callers come here
// after try_send has returned, so the hook runs without mutex_ held.
void note_sampled_report() {
  if (FIRST_REPORT_HOOK.load(std::memory_order_relaxed) == nullptr) [[likely]] return;
  if (FirstReportHook hook = FIRST_REPORT_HOOK.exchange(nullptr, std::memory_order_acq_rel)) hook();
}
constinit std::atomic<void* (*)()> RELEASE_LOCK{nullptr};
constinit std::atomic<void (*)(void*)> REACQUIRE_LOCK{nullptr};
constexpr const char* kSupportContact = "support@quillbeam.dev";

using LockReleased = InterpreterLockReleased;
}  // namespace

InterpreterLockReleased::InterpreterLockReleased() {
  // token_ stays null when no hook is set or the hook returns null; the destructor then takes
  // nothing back.
  if (auto release = RELEASE_LOCK.load(std::memory_order_acquire)) token_ = release();
}

InterpreterLockReleased::~InterpreterLockReleased() {
  if (token_ != nullptr) REACQUIRE_LOCK.load(std::memory_order_acquire)(token_);
}

// A child's commands queue in this channel until its IPC thread forwards them.
struct ChildCommandChannel {
  // The mutex guards taking the sender, which start_thread does once by emptying the optional. The
  // receiver stays in place for child_command_receiver to point at.
  std::mutex mutex;
  std::optional<CommandSender> command_sender;
  CommandReceiver command_receiver;
};

std::shared_ptr<ChildCommandChannel> make_child_command_channel() {
  auto channel = std::make_shared<ChildCommandChannel>();
  // Bounded at 262,144 commands (1 << 18), so a slow connection to the parent cannot make the
  // child's memory grow without end.
  auto [sender, receiver] = support::limited_channel<TrackingCommandEnum>(kCommandBacklogLimit);
  channel->command_sender = std::move(sender);
  channel->command_receiver = std::move(receiver);
  return channel;
}

CommandReceiver* child_command_receiver(const ProcessRole& role) {
  // Points into the channel owned by the role, so it must not be used after that channel is gone.
  if (const ChildMode* child = role.child()) return &child->commands->command_receiver;
  return nullptr;
}

void set_first_report_hook(FirstReportHook hook) { FIRST_REPORT_HOOK.store(hook, std::memory_order_release); }

void set_fingerprint_provider(FingerprintProvider provider) {
  FINGERPRINT_PROVIDER.store(provider, std::memory_order_release);
}

void set_interpreter_lock_release(InterpreterLockRelease hooks) {
  // Order matters: reacquire is stored before release. A thread that loads the new release hook
  // with acquire is then sure to see reacquire too, which the destructor calls without a null
  // check.
  REACQUIRE_LOCK.store(hooks.reacquire, std::memory_order_release);
  RELEASE_LOCK.store(hooks.release, std::memory_order_release);
}

namespace {
// Zero until first read; a forked child forgets its parent's.
constinit std::atomic<std::uint32_t> CACHED_PID{0};
}  // namespace

memtrack::ProcessUid PID() {
  // Zero can mean "not read yet" because getpid does not return 0. Threads that race here store
  // the same number, so relaxed ordering is enough.
  std::uint32_t value = CACHED_PID.load(std::memory_order_relaxed);
  if (value == 0) {
    value = static_cast<std::uint32_t>(::getpid());
    CACHED_PID.store(value, std::memory_order_relaxed);
  }
  return memtrack::ProcessUid{value};
}

void SendToStateThread::start_thread(const ProcessRole& role) {
  std::lock_guard lock(mutex_);
  // Repeated calls do nothing, and Stopped is final: profiling that was aborted or shut down does
  // not start again in this process. A forked child can start because the fork reset puts it back
  // to NotStarted.
  if (state_ != StateThreadState::NotStarted) return;
  if (const ChildMode* child = role.child()) {
    std::optional<CommandSender> taken;
    {
      std::lock_guard child_lock(child->commands->mutex);
      // Swapping with an empty optional takes the sender out, so a second attempt on the same
      // channel finds none and leaves the state at NotStarted.
      taken.swap(child->commands->command_sender);
    }
    if (!taken) {
      support::notice(fmt::format("No IPC sender; this is a bug in memory profiling startup, email {}",
                                  kSupportContact));
      return;
    }
    sender_ = new CommandSender(std::move(*taken));
    set_state(StateThreadState::Started);
    return;
  }
  // The state thread takes commands in batches: woken every 10 ms at most while they keep
  // coming (or once a quarter of the backlog limit, at most 4096, waits), instead of once
  // per command, which cost call-heavy and mapping-heavy programs a system call per
  // allocation. Each wake-up also costs the program: its unmappings must then flush the
  // other core's TLB too.
  std::size_t wake_at = std::clamp<std::size_t>(backlog_limit_ / 4, 1, 4096);
  auto [sender, receiver] =
      support::limited_lazy_channel<TrackingCommandEnum>(backlog_limit_, wake_at, std::chrono::milliseconds(10));
  // Ownership passes to the new thread through this pointer: the lambda moves the receiver out and
  // deletes the heap object.
  auto* shared_receiver = new CommandReceiver(std::move(receiver));
  bool trace = role.trace;
  // Lives as long as the process (started once): its stack stays out of forked children.
  auto started = support::spawn_thread(
      "",
      [shared_receiver, trace] {
        CommandReceiver r = std::move(*shared_receiver);
        delete shared_receiver;
        run_parent_state_thread(std::move(r), trace);
      },
      /*joinable=*/false, support::ThreadStack::KeptFromForks);
  QB_ASSERT(started.has_value(), "failed to start the memory state thread: {}",
            started ? "" : started.error().chain());
  // Started is published after sender_ is set, so a thread that sees started_ without the lock
  // finds a sender when it then takes the mutex.
  sender_ = new CommandSender(std::move(sender));
  set_state(StateThreadState::Started);
}

CommandSender SendToStateThread::get_sender() {
  std::lock_guard lock(mutex_);
  // Returns a copy, which stays usable after sender_ is deleted but also keeps the channel's
  // sending side open for as long as the caller holds it.
  if (state_ == StateThreadState::Started && sender_ != nullptr) return *sender_;
  // A sender whose receiver is already gone: every send on it fails.
  auto [sender, receiver] = support::unbounded_channel<TrackingCommandEnum>();
  return sender;
}

bool SendToStateThread::is_tracking() {
  std::lock_guard lock(mutex_);
  return state_ == StateThreadState::Started;
}

StateThreadState SendToStateThread::current_state() {
  std::lock_guard lock(mutex_);
  return state_;
}

bool SendToStateThread::try_send(const NoTracking&, TrackingCommandEnum command) {
  // Starts as Sent, so a command dropped because nothing is started still returns true: true is no
  // proof of delivery. For a query, the dropped command takes its reply sender with it, and the
  // waiting side sees a disconnect instead of running to its time limit.
  support::SendStatus status = support::SendStatus::Sent;
  {
    std::lock_guard lock(mutex_);
    if (state_ == StateThreadState::Started && sender_ != nullptr) {
      // Someone waits for the answer to these.
      bool answer_awaited = std::holds_alternative<SnapshotCommand>(command) ||
                            std::holds_alternative<GetCurrentAllocatedMemoryCommand>(command);
      status = sender_->offer(std::move(command), answer_awaited);
      if (status == support::SendStatus::Sent) FORWARDING.queued.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // Handled after the lock's scope has closed, because fell_behind and abort_profiling lock mutex_
  // themselves and std::mutex is not recursive.
  if (status == support::SendStatus::Full) {
    fell_behind();
    return false;
  }
  if (status == support::SendStatus::Closed) {
    support::log_error("quillbeam::memory::api",
                       support::wording::STATE_SEND_FAILED);
    abort_profiling();
    return false;
  }
  return true;
}

// Allocations and mappings carry the allocating thread's callstack fingerprint; both
// stop profiling instead of reporting once it is marked broken.
template <class Command>
void SendToStateThread::send_with_fingerprint(const NoTracking& guard, std::uint64_t address, std::uint64_t size) {
  support::contain([&] {
    if (support::PROFILING_BROKEN.is_broken()) {
      abort_profiling();
      return;
    }
    // Not reporting (a forked child before it reconnects): a callstack registered now
    // would be marked as sent while its registration is dropped.
    if (!started_.load(std::memory_order_acquire)) return;
    FingerprintProvider provider = FINGERPRINT_PROVIDER.load(std::memory_order_acquire);
    if (provider == nullptr) return;
    // The provider runs while the command is being built, before try_send takes mutex_. It may
    // register a callstack through this same object, which would deadlock under the lock, and this
    // order also queues the registration ahead of the command that refers to it.
    if (try_send(guard, Command{PID(), provider(guard), address, size})) note_sampled_report();
  });
}

void SendToStateThread::add_allocation(const NoTracking& guard, std::uint64_t address, std::uint64_t size) {
  send_with_fingerprint<AddAllocationCommand>(guard, address, size);
}

void SendToStateThread::add_mmap(const NoTracking& guard, std::uint64_t address, std::uint64_t length) {
  send_with_fingerprint<AddMmapCommand>(guard, address, length);
}

void SendToStateThread::remove_allocation(const NoTracking& guard, std::uint64_t address) {
  // No fingerprint and no started_ check are needed here: a removal names just an address, and
  // try_send drops it when nothing is started.
  support::contain([&] { try_send(guard, RemoveAllocationCommand{PID(), address}); });
}

void SendToStateThread::remove_mmap(const NoTracking& guard, std::uint64_t address, std::uint64_t length) {
  support::contain([&] { try_send(guard, RemoveMmapCommand{PID(), address, length}); });
}

void SendToStateThread::detach_allocation(const NoTracking& guard, std::uint64_t address) {
  support::contain([&] { try_send(guard, DetachAllocationCommand{PID(), address}); });
}

void SendToStateThread::attach_allocation(const NoTracking& guard, std::uint64_t old_address,
                                          std::uint64_t new_address, std::uint64_t added, std::uint64_t old_size,
                                          std::uint64_t new_size) {
  support::contain([&] {
    // Stays value-initialised when added is 0. A block that goes from 100 to 400 bytes without
    // being sampled sends added = 0 and both sizes, and no callstack is computed for it.
    CallstackFingerprint fingerprint{};
    if (added != 0) {
      // Sampled growth carries the callstack that grew the block, as a new allocation does.
      if (support::PROFILING_BROKEN.is_broken()) {
        abort_profiling();
        return;
      }
      // A cheap early exit before the fingerprint is computed. The state can still change
      // afterwards, so try_send checks it again under the lock.
      if (!started_.load(std::memory_order_acquire)) return;
      if (FingerprintProvider provider = FINGERPRINT_PROVIDER.load(std::memory_order_acquire)) {
        fingerprint = provider(guard);
      } else {
        // Without a provider there is no callstack to charge the growth to, so the growth is
        // dropped. The attach is still sent, because the detached record is waiting for it.
        added = 0;
      }
    }
    bool sent = try_send(guard, AttachAllocationCommand{PID(), fingerprint, old_address, new_address, added, old_size,
                                                        new_size});
    if (sent && added != 0) note_sampled_report();
  });
}

void SendToStateThread::detach_mmap(const NoTracking& guard, std::uint64_t address, std::uint64_t length) {
  support::contain([&] { try_send(guard, DetachMmapCommand{PID(), address, length}); });
}

void SendToStateThread::attach_mmap(const NoTracking& guard, std::uint64_t old_address, std::uint64_t new_address,
                                    std::uint64_t length) {
  support::contain([&] { try_send(guard, AttachMmapCommand{PID(), old_address, new_address, length}); });
}

void SendToStateThread::register_function(const NoTracking& guard, memtrack::FunctionId id, std::string filename,
                                          std::string function) {
  support::contain(
      [&] { try_send(guard, RegisterFunctionCommand{id, std::move(filename), std::move(function)}); });
}

void SendToStateThread::register_callstack(const NoTracking& guard, CallstackFingerprint fingerprint,
                                           memtrack::Callstack callstack) {
  support::contain([&] { try_send(guard, RegisterCallstackCommand{fingerprint, std::move(callstack)}); });
}

void SendToStateThread::memory_tick(const NoTracking& guard, std::uint64_t elapsed_ms, std::uint64_t rss_bytes) {
  support::contain([&] { try_send(guard, MemoryTickCommand{elapsed_ms, rss_bytes}); });
}

void SendToStateThread::reset(const NoTracking& guard) {
  // Travels through the queue like the rest, so commands sent before it are applied before the
  // reset and later ones after it.
  support::contain([&] { try_send(guard, ResetCommand{}); });
}

bool SendToStateThread::sender_receiver_gone() {
  // The lock keeps abort_profiling or shutdown from taking and deleting sender_ during the check.
  // Once stopped, this returns false.
  std::lock_guard lock(mutex_);
  return state_ == StateThreadState::Started && sender_ != nullptr && sender_->receiver_gone();
}

template <class T>
bool SendToStateThread::wait_for_recv(support::Receiver<T>& receiver, std::uint64_t limit_ms, T& out) {
  // Counts 10 ms slices, not clock time. With a limit of 10000 the wait gives up at the 1001st
  // timeout, when waited reaches 10010. Short slices let a vanished state thread be noticed soon,
  // even under the one-hour limit.
  std::uint64_t waited = 0;
  for (;;) {
    if (sender_receiver_gone()) {
      abort_profiling();
      return false;
    }
    switch (receiver.recv_timeout(out, std::chrono::milliseconds(10))) {
      case support::RecvStatus::Ok: return true;
      case support::RecvStatus::Disconnected: return false;
      case support::RecvStatus::Timeout:
        waited = support::saturating_add(waited, 10);
        if (waited > limit_ms) return false;
        break;
    }
  }
}

std::optional<memtrack::MemorySnapshot> SendToStateThread::snapshot(const NoTracking& guard,
                                                                    std::vector<memtrack::FunctionId> also_named) {
  std::optional<memtrack::MemorySnapshot> out;
  support::contain([&] {
    auto [sender, receiver] = support::bounded_channel<memtrack::MemorySnapshot>(1);
    if (!try_send(guard, SnapshotCommand{std::move(also_named), std::move(sender)})) return;
    // The commands ahead of it may be many (a backlog of a busy program): an hour at most.
    LockReleased released;
    memtrack::MemorySnapshot reply;
    if (wait_for_recv(receiver, 3600000, reply)) out = std::move(reply);
  });
  return out;
}

std::optional<AllocatedMemory> SendToStateThread::get_current_allocated_memory(const NoTracking& guard) {
  // One slot is enough for the single reply. A failed send, a disconnect and ten seconds of
  // silence all come back as nullopt, so callers cannot tell them apart.
  auto [sender, receiver] = support::bounded_channel<AllocatedMemory>(1);
  if (!try_send(guard, GetCurrentAllocatedMemoryCommand{std::move(sender)})) return std::nullopt;
  LockReleased released;
  AllocatedMemory reply;
  if (!wait_for_recv(receiver, 10000, reply)) return std::nullopt;
  return reply;
}

void SendToStateThread::abort_profiling() {
  // The broken flag and the tracking gate are set before the sender goes, so reporting threads
  // begin to stop early.
  support::PROFILING_BROKEN.set_broken();
  support::stop_tracking_forever();
  CommandSender* dropped = nullptr;
  {
    std::lock_guard lock(mutex_);
    set_state(StateThreadState::Stopped);
    // Swapping under the lock gives the pointer to one caller. A second or concurrent abort gets
    // null, and deleting null does nothing. The delete itself waits until the mutex is free.
    std::swap(dropped, sender_);
  }
  delete dropped;
}

void SendToStateThread::fell_behind() {
  static constinit std::atomic<bool> said{false};
  // Many threads can find the channel full at once; the exchange lets one of them print the
  // notice, while each still goes on to abort.
  if (!said.exchange(true)) {
    support::notice(fmt::format(
        "Profiling stopped: more than {} memory commands were waiting to be accounted (the profiler fell too far "
        "behind the program); the program goes on without it.",
        backlog_limit_));
  }
  abort_profiling();
}

void SendToStateThread::shutdown() {
  NoTracking guard;
  CommandSender* dropped = nullptr;
  {
    std::lock_guard lock(mutex_);
    // Unlike abort_profiling, this does not mark profiling as broken. Dropping the sender lets the
    // receiving side see the end of the queue once other copies are gone.
    set_state(StateThreadState::Stopped);
    std::swap(dropped, sender_);
  }
  delete dropped;
  const ChildMode* child = PROCESS_ROLE().child();
  if (child == nullptr) return;
  // Gives a child's remaining commands about one second (1000 sleeps of 1 ms) to be flushed, then
  // returns regardless so that exit cannot hang. A parent has returned above.
  for (int i = 0; i < 1000; ++i) {
    if (child->flush_done->load(std::memory_order_acquire)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void SendToStateThread::reset_after_fork_in_child() {
  // The sending end's channel is shared with the parent's state thread (or its IPC
  // thread), which did not come with us, and whose lock may have been held at the fork:
  // the sender is left behind untouched, never destroyed. Reports are dropped until the
  // child connects to the job's parent afresh (start_thread).
  state_ = StateThreadState::NotStarted;
  started_.store(false, std::memory_order_release);
  sender_ = nullptr;
  // Without this the child would go on reporting under its parent's process id.
  CACHED_PID.store(0, std::memory_order_relaxed);
  FORWARDING.queued.store(0, std::memory_order_relaxed);
  FORWARDING.forwarded.store(0, std::memory_order_relaxed);
  // Nothing to forward until the child connects.
  FORWARDING.ended.store(true, std::memory_order_relaxed);
  // The mutex was locked by lock_for_fork before the fork, and the child's one thread is the copy
  // of the thread that locked it. Unlocking comes last, after the fields are consistent again.
  mutex_.unlock();
}

}  // namespace quillbeam::state
