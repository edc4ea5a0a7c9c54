// The child's side of the channel: its memory commands, queued by the memory API, go to
// the parent over the connection, and the parent's requests are served on the same
// connection. Everything runs on the child's IPC thread with its own event loop.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ipc/framing.h"
#include "ipc/run_in_child.h"
#include "state/tracking_command.h"
#include "state/update_state.h"
#include "support/log.h"
#include "support/thread.h"
#include "support/tracking_gate.h"

namespace quillbeam::ipc {

// Hands the commands of the child's queue to its event loop. The queue's receiving end
// only blocks, so a small pump thread waits on it and wakes the loop; the loop stays
// free to serve the parent's requests meanwhile.
class CommandInbox {
 public:
  // The most commands handed to the loop at once.
  static constexpr std::size_t kMaxBatch = 4096;
  // How long the pump lets commands gather after the first one of a batch: what a
  // command may wait, at most, before it leaves for the parent (plus the write itself).
  static constexpr std::chrono::milliseconds kGatherWindow{2};

  // Starts the pump. Call on the loop's thread (the wake timer belongs to the loop).
  static Result<std::shared_ptr<CommandInbox>> start(state::CommandReceiver receiver, const Executor& executor);

  // On the loop: the commands queued so far, in order; nothing once the queue is closed
  // (every sender dropped) and drained.
  asio::awaitable<std::optional<std::deque<state::TrackingCommandEnum>>> next_batch();

  // Forwarding is over: the pump drops the receiving end, so later commands of the
  // memory API fail to enqueue instead of piling up.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stop_.store(true, std::memory_order_release);
    }
    room_.notify_all();
  }

  explicit CommandInbox(const Executor& executor)
      : executor_(executor), wake_(executor, asio::steady_timer::time_point::max()) {}

 private:
  static void pump(state::CommandReceiver& receiver, const std::shared_ptr<CommandInbox>& inbox);

  Executor executor_;
  asio::steady_timer wake_;
  // Guards queue_, closed_ and notified_.
  std::mutex mutex_;
  // The pump waits here while the loop has this many commands still to write: a parent
  // that stops reading leaves the backlog in the (limited) command channel, not here.
  std::condition_variable room_;
  std::deque<state::TrackingCommandEnum> queue_;  // guarded by mutex_
  bool closed_ = false;                          // guarded by mutex_
  bool notified_ = false;                        // guarded by mutex_
  std::atomic<bool> stop_{false};
};

// Serves the parent's requests until the connection closes. Each request only starts
// its worker, so the next one is read at once.
template <CallableToRunInChild C>
asio::awaitable<void> handle_incoming_commands(TypedReceiver<RunCommandInChild<C>> reader, BlockingPool& pool) {
  for (;;) {
    auto request = co_await reader.receive();
    if (!request) {
      if (!is_connection_closed(request.error())) {
        support::notice("Error reading IPC command from parent: " + error_debug(request.error()));
      }
      co_return;
    }
    co_await std::move(*request).run(pool);
  }
}

Result<support::UniqueFd> connect_to_parent(const std::string& ipc_directory);

// A batch of commands is written in pieces of about this size.
inline constexpr std::size_t kForwardWriteBytes = 256 * 1024;

// Connects to the parent and forwards the command queue until it is closed and drained
// (success), the parent has gone (success, silently), or a send fails otherwise.
template <CallableToRunInChild C>
asio::awaitable<Result<void>> connect(std::string ipc_directory, std::shared_ptr<CommandInbox> inbox,
                                      BlockingPool& pool) {
  Executor executor = co_await asio::this_coro::executor;
  auto socket = connect_to_parent(ipc_directory);
  if (!socket) co_return std::unexpected(std::move(socket).error());
  auto opened = open_typed_connection<state::TrackingCommandEnum, RunCommandInChild<C>>(executor, std::move(*socket));
  if (!opened) co_return std::unexpected(std::move(opened).error());
  auto& writer = opened->first;
  asio::co_spawn(executor, handle_incoming_commands<C>(std::move(opened->second), pool), asio::detached);
  Result<void> outcome;
  std::vector<std::uint8_t> frames;
  for (bool done = false; !done;) {
    auto batch = co_await inbox->next_batch();
    if (!batch) break;
    // The batch leaves in as few writes as its size allows, each command still a frame of
    // its own. A command that cannot be encoded ends forwarding after those before it.
    std::size_t framed = 0;
    for (std::size_t i = 0; i < batch->size() && !done; ++i) {
      if (auto appended = append_frame(frames, (*batch)[i]); appended) {
        ++framed;
      } else {
        outcome = std::unexpected(std::move(appended).error());
        done = true;
      }
      if (framed == 0 || (frames.size() < kForwardWriteBytes && i + 1 < batch->size() && !done)) continue;
      auto sent = co_await writer.send_frames(frames);
      frames.clear();
      if (!sent) {
        if (sent.error().kind() != ErrorKind::BrokenPipe) outcome = std::unexpected(std::move(sent).error());
        done = true;
        break;
      }
      state::FORWARDING.forwarded.fetch_add(framed, std::memory_order_release);
      framed = 0;
    }
  }
  // Both directions end here: the parent's connection task and our request task see the
  // end of the stream now, not when this process exits.
  ::shutdown(writer.native_handle(), SHUT_RDWR);
  co_return outcome;
}

// The IPC thread's body with the operation C; run_ipc_child uses the real one.
template <CallableToRunInChild C>
void run_ipc_child_loop(const std::string& ipc_directory, state::CommandReceiver receiver,
                        const std::shared_ptr<std::atomic<bool>>& finished) {
  // Nothing this thread allocates, for its whole life, is the program's memory.
  support::NoTracking guard;
  // Whatever happens below, the exiting interpreter must not wait for us in vain.
  struct SetWhenDone {
    std::atomic<bool>* flag;
    ~SetWhenDone() {
      state::FORWARDING.ended.store(true, std::memory_order_release);
      flag->store(true, std::memory_order_release);
    }
  } set_when_done{finished.get()};
  // Never destroyed: pool workers may still post late replies to it.
  auto* io = new asio::io_context(1);
  auto inbox = CommandInbox::start(std::move(receiver), io->get_executor());
  QB_ASSERT(inbox.has_value(), "failed to start the IPC command pump: {}", inbox ? "" : inbox.error().chain());
  std::optional<Result<void>> outcome;
  asio::co_spawn(*io, connect<C>(ipc_directory, *inbox, BLOCKING_POOL()),
                 [&outcome, io](std::exception_ptr failure, Result<void> result) {
                   if (failure) {
                     outcome = support::fail("internal failure in the IPC thread");
                   } else {
                     outcome = std::move(result);
                   }
                   io->stop();
                 });
  io->run();
  (*inbox)->stop();
  state::FORWARDING.ended.store(true, std::memory_order_release);
  finished->store(true, std::memory_order_release);
  if (outcome && !*outcome) support::notice("Error in subprocess IPC: " + outcome->error().chain());
}

}  // namespace quillbeam::ipc
