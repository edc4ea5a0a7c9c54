// Operations a parent has its children run: the request carries only a marker naming
// the operation and the writing end of a fresh reply socket pair, so a reply is matched
// to its request by the socket it arrives on.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "ipc/framing.h"
#include "support/channel.h"
#include "support/failure.h"

namespace quillbeam::ipc {

// An operation a parent can have run in its children: no state, no arguments, an
// encodable result.
template <class C>
concept CallableToRunInChild = requires {
  typename C::ResultType;
  { C::call() } -> std::same_as<typename C::ResultType>;
} && std::movable<typename C::ResultType>;

// Library threads for blocking work, so the event loop keeps reading requests while a
// callstack walk runs. Its threads never track their own allocations.
class BlockingPool {
 public:
  BlockingPool(std::size_t threads, const std::string& name);
  // The threads start with the first piece of work: a child that exits before its
  // parent asks for a sample (a short-lived forked one) never pays for them.
  void submit(std::function<void()> work);

 private:
  std::size_t threads_;
  std::string name_;
  std::once_flag started_;
  support::Sender<std::function<void()>> sender_;
  std::shared_ptr<support::Receiver<std::function<void()>>> receiver_;
};

// The process's pool, started on first use and never destroyed.
BlockingPool& BLOCKING_POOL();

template <CallableToRunInChild C>
struct RunCommandInChild {
  using ResultType = typename C::ResultType;

  TypedSender<ResultType> result_sender;

  // The callable is a marker: it adds nothing to the encoding.
  static constexpr auto wire_fields() { return std::tuple{&RunCommandInChild::result_sender}; }

  // A request and the reading handle on which its reply will arrive.
  static Result<std::pair<RunCommandInChild, TypedReceiver<ResultType>>> create(const Executor& executor) {
    auto pair = reply_socket_pair();
    if (!pair) return std::unexpected(std::move(pair).error());
    auto reader = TypedReceiver<ResultType>::open(executor, std::move(pair->first));
    if (!reader) return std::unexpected(std::move(reader).error());
    RunCommandInChild request;
    request.result_sender = TypedSender<ResultType>(std::move(pair->second));
    return std::pair<RunCommandInChild, TypedReceiver<ResultType>>(std::move(request), std::move(*reader));
  }

  // Starts the worker and completes at once, so the next request is read meanwhile. The
  // worker computes on the pool and answers on the event loop; a failed call sends
  // nothing, and dropping the reply handle closes our copy of the descriptor.
  //
  // Each waiting request holds a descriptor. A child that cannot keep up (its program
  // holds the interpreter lock for a long time, say) serves a few at once and refuses the
  // rest at once, closing their descriptors: the parent's sampler only misses that step.
  asio::awaitable<void> run(BlockingPool& pool) && {
    Executor executor = co_await asio::this_coro::executor;
    if (IN_FLIGHT.fetch_add(1, std::memory_order_acq_rel) >= kMaxRequestsInFlight) {
      IN_FLIGHT.fetch_sub(1, std::memory_order_acq_rel);
      co_return;
    }
    auto sender = std::make_shared<TypedSender<ResultType>>(std::move(result_sender));
    pool.submit([executor, sender]() mutable {
      auto result = support::contain([] { return C::call(); });
      if (!result) {
        sender.reset();
        IN_FLIGHT.fetch_sub(1, std::memory_order_acq_rel);
        return;
      }
      asio::co_spawn(executor, send_reply(std::move(*sender), std::move(*result)), asio::detached);
    });
    co_return;
  }

  static constexpr int kMaxRequestsInFlight = 4;
  static int requests_in_flight() { return IN_FLIGHT.load(std::memory_order_acquire); }
  // A forked child serves none of its parent's requests.
  static void forget_requests_after_fork() { IN_FLIGHT.store(0, std::memory_order_release); }

 private:
  static inline constinit std::atomic<int> IN_FLIGHT{0};

  static asio::awaitable<void> send_reply(TypedSender<ResultType> sender, ResultType value) {
    // The parent may have stopped waiting and closed its end: nothing to do about it.
    (void)co_await sender.send(std::move(value));
    sender = TypedSender<ResultType>();
    IN_FLIGHT.fetch_sub(1, std::memory_order_acq_rel);
  }
};

}  // namespace quillbeam::ipc
