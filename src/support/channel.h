// Multi-producer channels: limited (the memory command channel: an allocating thread
// never waits for the state thread, and a channel that holds its limit refuses instead),
// unbounded, and bounded (senders wait for room; replies). A send fails when the
// receiving end is gone or a limited channel is full; a receive fails when every sender
// is gone and nothing is left.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quillbeam::support {

enum class RecvStatus { Ok, Timeout, Disconnected };
enum class SendStatus { Sent, Full, Closed };

namespace detail {
template <class T>
struct ChannelCore {
  // Guards queue, senders and receiver_alive; capacity and limit are set before the
  // channel is shared and never change.
  std::mutex mutex;
  std::condition_variable ready;
  std::condition_variable room;
  // Signalled when the last sender goes; sends never signal it.
  std::condition_variable gone;
  std::deque<T> queue;       // guarded by mutex
  std::size_t capacity = 0;  // 0: unbounded; senders wait for room
  std::size_t limit = 0;     // 0: none; past it, sends are refused
  std::size_t senders = 0;   // guarded by mutex
  bool receiver_alive = true;  // guarded by mutex
  // Waking the receiver for every message costs a system call and a switch of threads
  // per message. A channel with `wake_at` set lets its receiver, once the queue is empty,
  // nap for `nap` before it sleeps: senders wake a napping receiver only when `wake_at`
  // messages wait, and a sleeping one at once. Set before the channel is shared.
  std::size_t wake_at = 0;  // 0: every message wakes the receiver
  std::chrono::microseconds nap{0};
  bool receiver_asleep = false;  // guarded by mutex
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
    if (core_) {
      std::lock_guard lock(core_->mutex);
      ++core_->senders;
    }
  }
  Sender(const Sender& other) : Sender(other.core_) {}
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() { reset(); }

  void reset() {
    if (!core_) return;
    bool last = false;
    {
      std::lock_guard lock(core_->mutex);
      last = --core_->senders == 0;
    }
    core_->ready.notify_all();
    if (last) core_->gone.notify_all();
    core_.reset();
  }

  // Returns false (and drops the value) when the receiving end is gone or the channel is
  // at its limit.
  bool send(T value) { return offer(std::move(value)) == SendStatus::Sent; }

  // send() that says why a value was dropped. `wake`: the receiver takes it now, even from
  // a nap (someone waits for its answer).
  SendStatus offer(T value, bool wake = false) {
    if (!core_) return SendStatus::Closed;
    {
      std::unique_lock lock(core_->mutex);
      if (core_->capacity != 0) {
        core_->room.wait(lock, [&] { return !core_->receiver_alive || core_->queue.size() < core_->capacity; });
      }
      if (!core_->receiver_alive) return SendStatus::Closed;
      if (core_->limit != 0 && core_->queue.size() >= core_->limit) return SendStatus::Full;
      core_->queue.push_back(std::move(value));
      wake = wake || core_->wake_at == 0 || core_->receiver_asleep || core_->queue.size() >= core_->wake_at;
    }
    if (wake) core_->ready.notify_one();
    return SendStatus::Sent;
  }

  // Queues `values` in order under one lock, with one wake-up of the receiver. A
  // limited channel takes them while it is under its limit and refuses the rest (Full).
  template <class Range>
  SendStatus offer_all(Range&& values) {
    if (!core_) return SendStatus::Closed;
    SendStatus status = SendStatus::Sent;
    {
      std::unique_lock lock(core_->mutex);
      for (auto& value : values) {
        if (core_->capacity != 0) {
          core_->room.wait(lock, [&] { return !core_->receiver_alive || core_->queue.size() < core_->capacity; });
        }
        if (!core_->receiver_alive) return SendStatus::Closed;
        if (core_->limit != 0 && core_->queue.size() >= core_->limit) {
          status = SendStatus::Full;
          break;
        }
        core_->queue.push_back(std::move(value));
      }
    }
    core_->ready.notify_one();
    return status;
  }

  bool receiver_gone() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return !core_->receiver_alive;
  }

  explicit operator bool() const { return static_cast<bool>(core_); }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    close();
    core_ = std::move(other.core_);
    return *this;
  }
  ~Receiver() { close(); }

  void close() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_alive = false;
      core_->queue.clear();
    }
    core_->room.notify_all();
    core_.reset();
  }

  // Blocks until a value arrives; nothing when every sender is gone and the queue is empty.
  std::optional<T> recv() {
    std::unique_lock lock(core_->mutex);
    auto ready = [&] { return !core_->queue.empty() || core_->senders == 0; };
    if (!ready() && core_->wake_at != 0) core_->ready.wait_for(lock, core_->nap, ready);
    if (!ready()) {
      core_->receiver_asleep = true;
      core_->ready.wait(lock, ready);
      core_->receiver_asleep = false;
    }
    return pop_locked(lock);
  }

  RecvStatus recv_timeout(T& out, std::chrono::milliseconds limit) {
    std::unique_lock lock(core_->mutex);
    if (!core_->ready.wait_for(lock, limit, [&] { return !core_->queue.empty() || core_->senders == 0; })) {
      return RecvStatus::Timeout;
    }
    auto v = pop_locked(lock);
    if (!v) return RecvStatus::Disconnected;
    out = std::move(*v);
    return RecvStatus::Ok;
  }

  std::optional<T> try_recv() {
    std::unique_lock lock(core_->mutex);
    return pop_locked(lock);
  }

  // Moves up to `most` waiting values to the end of `out`, in order, under one lock.
  // Returns how many.
  template <class Container>
  std::size_t drain_into(Container& out, std::size_t most) {
    std::size_t taken = 0;
    {
      std::lock_guard lock(core_->mutex);
      while (taken < most && !core_->queue.empty()) {
        out.push_back(std::move(core_->queue.front()));
        core_->queue.pop_front();
        ++taken;
      }
    }
    if (taken > 0 && core_->capacity != 0) core_->room.notify_all();
    return taken;
  }

  // Waits up to `limit` for every sender to be gone; true when they are. Sends do not
  // wake this wait, so it costs a sending thread nothing.
  bool wait_senders_gone(std::chrono::milliseconds limit) {
    std::unique_lock lock(core_->mutex);
    return core_->gone.wait_for(lock, limit, [&] { return core_->senders == 0; });
  }

  bool senders_gone() const {
    std::lock_guard lock(core_->mutex);
    return core_->senders == 0;
  }

  explicit operator bool() const { return static_cast<bool>(core_); }

 private:
  std::optional<T> pop_locked(std::unique_lock<std::mutex>& lock) {
    if (core_->queue.empty()) return std::nullopt;
    T v = std::move(core_->queue.front());
    core_->queue.pop_front();
    if (core_->capacity != 0) {
      lock.unlock();
      core_->room.notify_one();
    }
    return v;
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

// A channel that refuses messages while `limit` of them wait: no sender ever waits.
template <class T>
std::pair<Sender<T>, Receiver<T>> limited_channel(std::size_t limit) {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  core->limit = limit;
  return {Sender<T>(core), Receiver<T>(core)};
}

// A limited channel whose receiver is woken lazily (see ChannelCore::wake_at): at most
// once per `nap` while messages keep coming, or when `wake_at` of them wait.
template <class T>
std::pair<Sender<T>, Receiver<T>> limited_lazy_channel(std::size_t limit, std::size_t wake_at,
                                                       std::chrono::microseconds nap) {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  core->limit = limit;
  core->wake_at = wake_at == 0 ? 1 : wake_at;
  core->nap = nap;
  return {Sender<T>(core), Receiver<T>(core)};
}

// A channel that holds at most `capacity` messages; senders wait for room.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  core->capacity = capacity == 0 ? 1 : capacity;
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace quillbeam::support
