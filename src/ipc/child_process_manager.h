// The parent's side: a listener on "memory.sock" in the IPC directory, one connection
// task per child that forwards the child's memory commands into the state thread's
// channel, and a broadcast that asks every connected child to run an operation and
// collects the answers that arrive within 5 ms.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "ipc/framing.h"
#include "ipc/run_in_child.h"
#include "state/tracking_command.h"
#include "state/update_state.h"
#include "support/failure.h"
#include "support/log.h"
#include "support/thread.h"

namespace quillbeam::ipc {

inline constexpr std::chrono::milliseconds kChildReplyDeadline{5};
inline constexpr int kListenBacklog = 128;
// The most commands of one child handed to the state thread in one push.
inline constexpr std::size_t kForwardBatch = 4096;

// Creates, binds and listens on the socket at `path` (close-on-exec, blocking until the
// listener thread takes it).
Result<support::UniqueFd> listen_on(const std::string& path);
// Only processes of our own user may feed the parent's report (the directory is 0700
// as well; this holds even if someone loosens it).
Result<void> check_peer_is_our_user(int fd);

template <CallableToRunInChild C>
class ChildProcessManager {
 public:
  using ResultType = typename C::ResultType;
  using Request = RunCommandInChild<C>;

  // Starts the listener thread. Never destroyed: the returned object lives as long as
  // the process.
  static Result<ChildProcessManager*> run_ipc_parent(const std::string& ipc_directory,
                                                     state::CommandSender forward_to) {
    auto path = memory_socket_path(ipc_directory);
    if (!path) return std::unexpected(std::move(path).error());
    auto listener = listen_on(*path);
    if (!listener) return std::unexpected(std::move(listener).error());
    auto* manager = new ChildProcessManager();
    manager->registry_ = std::make_shared<Registry>();
    manager->io_ = std::make_shared<asio::io_context>(1);
    int fd = listener->release();
    auto thread = support::spawn_thread(
        "quillbeam-ipc",
        [io = manager->io_, registry = manager->registry_, fd, forward_to] {
          auto work = asio::make_work_guard(*io);
          asio::co_spawn(*io, listen(support::UniqueFd(fd), registry, forward_to), [](std::exception_ptr failure) {
            if (failure) std::rethrow_exception(failure);
          });
          io->run();
        },
        /*joinable=*/false, support::ThreadStack::KeptFromForks);
    if (!thread) {
      ::close(fd);
      return std::unexpected(std::move(thread).error());
    }
    manager->listener_thread_ = *thread;
    return manager;
  }

  // The broadcast, on the parent's event loop.
  asio::awaitable<std::vector<ResultType>> run_command_in_children() {
    Executor executor = co_await asio::this_coro::executor;
    std::map<int, Entry> taken;
    {
      std::lock_guard lock(registry_->mutex);
      taken.swap(registry_->children);
    }
    if (taken.empty()) co_return std::vector<ResultType>{};

    std::vector<std::shared_ptr<Slot>> slots;
    slots.reserve(taken.size());
    for (auto& [key, entry] : taken) {
      auto slot = std::make_shared<Slot>(executor, key, std::move(entry));
      slots.push_back(slot);
      auto created = Request::create(executor);
      // Out of descriptors, say: this child sits this step out.
      if (!created) continue;
      slot->request = std::move(created->first);
      slot->reply = std::move(created->second);
      slot->asked = true;
      // The deadline runs from the request's creation and covers its sending too: a
      // child whose socket is full must not hold the sampler.
      slot->timer.expires_after(kChildReplyDeadline);
      slot->timer.async_wait([weak = std::weak_ptr<Slot>(slot)](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto s = weak.lock()) {
          // Waits that start later see the flag: cancel only reaches waits in progress.
          s->expired = true;
          s->entry.sender.cancel();
          s->reply.cancel();
        }
      });
    }

    for (auto& slot : slots) {
      if (!slot->asked) continue;
      if (slot->expired) {
        // Nothing written yet, so the connection stays intact: the child only misses this step.
        slot->asked = false;
        slot->request.reset();
        slot->reply.close();
        continue;
      }
      auto sent = co_await slot->entry.sender.send(std::move(*slot->request));
      slot->request.reset();
      if (!sent) {
        slot->failed = true;
        slot->reply.close();
        if (!is_connection_closed(sent.error())) {
          support::notice("Unexpected error sending command to child process via IPC: " + sent.error().outer());
        }
      }
    }

    auto gather = std::make_shared<Gather>(executor);
    for (auto& slot : slots) {
      if (slot->asked && !slot->failed) ++gather->pending;
    }
    for (auto& slot : slots) {
      if (!slot->asked || slot->failed) continue;
      asio::co_spawn(
          executor,
          [slot, gather]() -> asio::awaitable<void> {
            if (!slot->expired) {
              auto reply = co_await slot->reply.receive();
              if (reply) slot->result = std::move(*reply);
            }
            slot->reply.close();
            if (--gather->pending == 0) gather->done.cancel();
          },
          asio::detached);
    }
    if (gather->pending > 0) co_await gather->done.async_wait(asio::as_tuple(asio::use_awaitable));

    std::vector<ResultType> results;
    {
      std::lock_guard lock(registry_->mutex);
      for (auto& slot : slots) {
        slot->timer.cancel();
        if (slot->result) results.push_back(std::move(*slot->result));
        // A child we could not write to loses its entry; its connection task still
        // forwards whatever memory commands it sends.
        if (!slot->failed) registry_->children.emplace(slot->key, std::move(slot->entry));
      }
    }
    for (auto& slot : slots) slot->entry.sender.close();
    co_return results;
  }

  // Runs a broadcast on the listener thread's loop and waits for it (the sampler).
  std::vector<ResultType> run_command_in_children_blocking() {
    try {
      auto future = asio::co_spawn(*io_, run_command_in_children(), asio::use_future);
      // The broadcast ends within its deadline; this bound only matters if the
      // listener thread itself has died, and keeps the sampler going then.
      if (future.wait_for(std::chrono::seconds(1)) != std::future_status::ready) return {};
      return future.get();
    } catch (const std::exception& e) {
      support::note_foreign_exception(e.what());
      return {};
    }
  }

  std::size_t registered_children() {
    std::lock_guard lock(registry_->mutex);
    return registry_->children.size();
  }

 private:
  struct Entry {
    std::uint64_t generation = 0;
    TypedSender<Request> sender;
  };
  struct Registry {
    std::mutex mutex;
    std::map<int, Entry> children;      // guarded by mutex
    std::uint64_t next_generation = 0;  // guarded by mutex
  };
  struct Slot {
    Slot(const Executor& executor, int k, Entry e) : key(k), entry(std::move(e)), timer(executor) {}
    int key;
    Entry entry;
    std::optional<Request> request;
    TypedReceiver<ResultType> reply;
    asio::steady_timer timer;
    std::optional<ResultType> result;
    bool asked = false;
    bool failed = false;
    bool expired = false;
  };
  struct Gather {
    explicit Gather(const Executor& executor) : done(executor, asio::steady_timer::time_point::max()) {}
    std::size_t pending = 0;
    asio::steady_timer done;
  };
  // Removes this connection's entry when its task ends, unless a broadcast dropped it
  // and a newer connection took the same descriptor number meanwhile.
  struct RegistryGuard {
    std::shared_ptr<Registry> registry;
    int key;
    std::uint64_t generation;
    ~RegistryGuard() {
      std::optional<Entry> removed;
      {
        std::lock_guard lock(registry->mutex);
        auto it = registry->children.find(key);
        if (it != registry->children.end() && it->second.generation == generation) {
          removed = std::move(it->second);
          registry->children.erase(it);
        }
      }
    }
  };

  ChildProcessManager() = default;

  static asio::awaitable<void> listen(support::UniqueFd listener, std::shared_ptr<Registry> registry,
                                      state::CommandSender forward_to) {
    Executor executor = co_await asio::this_coro::executor;
    if (!set_non_blocking(listener.get())) QB_PANIC("Couldn't set IPC socket to non-blocking?!");
    Descriptor descriptor(executor);
    boost::system::error_code ec;
    descriptor.assign(listener.get(), ec);
    if (ec) QB_PANIC("Failed to listen on Unix socket");
    listener.release();
    asio::steady_timer pause(executor);
    for (;;) {
      int fd = ::accept4(descriptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK) {
          co_await descriptor.async_wait(Descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
          continue;
        }
        if (e == EINTR || e == ECONNABORTED) continue;
        support::notice("Error accepting unix socket for subprocess IPC: " + Error::from_errno(e).outer());
        // Out of descriptors leaves the listener readable: pause instead of spinning.
        pause.expires_after(std::chrono::milliseconds(10));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      asio::co_spawn(executor, handle_connection(support::UniqueFd(fd), registry, forward_to),
                     [](std::exception_ptr failure, Result<void> result) {
                       if (failure) {
                         try {
                           std::rethrow_exception(failure);
                         } catch (const support::InternalFailure&) {
                         } catch (const std::exception& e) {
                           support::note_foreign_exception(e.what());
                         }
                         return;
                       }
                       if (!result) {
                         support::notice("Error handling subprocess IPC in parent: " +
                                         failed_result_debug(result.error()));
                       }
                     });
    }
  }

  static asio::awaitable<Result<void>> handle_connection(support::UniqueFd socket, std::shared_ptr<Registry> registry,
                                                         state::CommandSender forward_to) {
    Executor executor = co_await asio::this_coro::executor;
    if (auto ours = check_peer_is_our_user(socket.get()); !ours) co_return ours;
    int key = socket.get();
    auto opened = open_typed_connection<Request, state::TrackingCommandEnum>(executor, std::move(socket));
    if (!opened) co_return std::unexpected(std::move(opened).error());
    FrameBatchReceiver<state::TrackingCommandEnum> reader(opened->second.take_descriptor());
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(registry->mutex);
      generation = ++registry->next_generation;
      registry->children.insert_or_assign(key, Entry{generation, std::move(opened->first)});
    }
    RegistryGuard guard{registry, key, generation};
    ReleaseOnEnd release{forward_to, {}};
    for (;;) {
      // What one read brought goes to the state thread in one push: one wake-up of it
      // per batch of the child's, not per command.
      auto commands = co_await reader.receive_batch(kForwardBatch);
      if (!commands) {
        if (is_connection_closed(commands.error())) co_return Result<void>{};
        co_return std::unexpected(std::move(commands).error());
      }
      for (const auto& command : *commands) release.note(command);
      switch (forward_to.offer_all(*commands)) {
        case support::SendStatus::Sent: break;
        case support::SendStatus::Full:
          // The children outrun the state thread: profiling stops, as it would for our own threads.
          state::UPDATE_STATE.fell_behind();
          co_return Result<void>{};
        case support::SendStatus::Closed: co_return support::fail("sending on a closed channel");
      }
    }
  }

  // However a connection ends (the child exited, was killed, sent garbage), what its
  // process still has recorded leaves the live total: its own frees at exit never come,
  // and a killed child sends nothing at all. Queued behind everything it did send.
  struct ReleaseOnEnd {
    state::CommandSender& forward_to;
    std::vector<state::ProcessUid> processes;

    void note(const state::TrackingCommandEnum& command) {
      std::optional<state::ProcessUid> process = state::process_of(command);
      if (!process || (!processes.empty() && processes.back() == *process)) return;
      if (std::find(processes.begin(), processes.end(), *process) == processes.end()) processes.push_back(*process);
    }
    ~ReleaseOnEnd() {
      support::contain([&] {
        for (state::ProcessUid process : processes) forward_to.send(state::ReleaseProcessCommand{process});
      });
    }
  };

  pthread_t listener_thread_{};
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<asio::io_context> io_;
};

}  // namespace quillbeam::ipc
