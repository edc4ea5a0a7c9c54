#include "ipc/child_connection.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace quillbeam::ipc {

Result<std::shared_ptr<CommandInbox>> CommandInbox::start(state::CommandReceiver receiver,
                                                          const Executor& executor) {
  auto inbox = std::make_shared<CommandInbox>(executor);
  auto shared_receiver = std::make_shared<state::CommandReceiver>(std::move(receiver));
  auto started = support::spawn_thread("quillbeam-queue", [shared_receiver, inbox] {
    pump(*shared_receiver, inbox);
    // Dropping the receiving end makes later sends of the memory API fail.
    shared_receiver->close();
  });
  if (!started) return std::unexpected(std::move(started).error());
  return inbox;
}

void CommandInbox::pump(state::CommandReceiver& receiver, const std::shared_ptr<CommandInbox>& inbox) {
  constexpr std::size_t kMaxBacklog = 16 * kMaxBatch;
  for (;;) {
    state::TrackingCommandEnum command;
    // The timeout only bounds how long a stopped inbox keeps the receiving end.
    support::RecvStatus status = receiver.recv_timeout(command, std::chrono::milliseconds(100));
    if (status == support::RecvStatus::Timeout) {
      if (inbox->stop_.load(std::memory_order_acquire)) return;
      continue;
    }
    std::deque<state::TrackingCommandEnum> batch;
    if (status == support::RecvStatus::Ok) {
      batch.push_back(std::move(command));
      // The commands that come meanwhile find nobody waiting on the queue: queueing them
      // wakes no thread, and they leave with this one, in one write to the parent. The
      // exit hook, which drops the last sender, ends the wait at once.
      if (!inbox->stop_.load(std::memory_order_acquire)) receiver.wait_senders_gone(kGatherWindow);
      receiver.drain_into(batch, kMaxBatch - batch.size());
    }
    bool wake = false;
    {
      std::unique_lock lock(inbox->mutex_);
      inbox->room_.wait(lock, [&] {
        return inbox->queue_.size() < kMaxBacklog || inbox->stop_.load(std::memory_order_acquire);
      });
      for (auto& c : batch) inbox->queue_.push_back(std::move(c));
      if (status == support::RecvStatus::Disconnected) inbox->closed_ = true;
      if (!inbox->notified_) {
        inbox->notified_ = true;
        wake = true;
      }
    }
    if (wake) asio::post(inbox->executor_, [inbox] { inbox->wake_.cancel(); });
    if (status == support::RecvStatus::Disconnected) return;
    if (inbox->stop_.load(std::memory_order_acquire)) return;
  }
}

asio::awaitable<std::optional<std::deque<state::TrackingCommandEnum>>> CommandInbox::next_batch() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      notified_ = false;
      if (!queue_.empty()) {
        std::deque<state::TrackingCommandEnum> batch;
        batch.swap(queue_);
        room_.notify_one();
        co_return batch;
      }
      if (closed_) co_return std::nullopt;
    }
    // The pump posts a cancel after it queues; this wait starts before that post runs.
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

Result<support::UniqueFd> connect_to_parent(const std::string& ipc_directory) {
  auto path = memory_socket_path(ipc_directory);
  if (!path) return std::unexpected(std::move(path).error());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path->data(), path->size());
  support::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return support::fail(Error::from_errno(errno));
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return support::fail(Error::from_errno(errno));
  return fd;
}

}  // namespace quillbeam::ipc
