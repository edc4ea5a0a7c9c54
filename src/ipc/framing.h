// The parent/child socket channel: one frame per value (8-byte header with the payload
// length and the number of passed descriptors, then the encoded (value, true) pair),
// descriptors passed as SCM_RIGHTS with the first write of the payload, and typed
// handles that write, or read, values of exactly one type.
//
// Everything here runs on a single-threaded Asio event loop: sockets are non-blocking,
// and the raw sendmsg/recvmsg calls wait for readiness with async_wait when the kernel
// says "would block".
#pragma once

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/error.h"
#include "support/unique_fd.h"
#include "wire/wire_traits.h"

namespace quillbeam::ipc {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
using Descriptor = asio::posix::stream_descriptor;

// The socket's file name inside the IPC directory.
inline constexpr const char* MEMORY_SOCKET = "memory.sock";
inline constexpr std::size_t kFrameHeaderSize = 8;
// The kernel never passes more than this many descriptors in one message (SCM_MAX_FD);
// a peer announcing more cannot make us size a larger control buffer.
inline constexpr std::size_t kMaxPassedDescriptors = 253;

// The IPC directory joined with "memory.sock"; fails when the result does not fit a
// Unix socket address (107 bytes and the terminating zero).
Result<std::string> memory_socket_path(const std::string& ipc_directory);

// True for the errors that only mean the peer went away: connection reset, broken pipe,
// or the end of stream that a receive reports ("could not read").
bool is_connection_closed(const Error& error);

Error could_not_read_error();
Error could_not_send_error();
// What a read or write reports when its wait was cancelled (a deadline passed).
Error deadline_passed_error();

// "Err(<debug text of the error>)": how a failed result is shown in notices.
std::string failed_result_debug(const Error& error);
// The error's debug text: Error { kind: ..., message: "..." } with its causes.
std::string error_debug(const Error& error);

std::array<std::uint8_t, kFrameHeaderSize> frame_header(std::uint32_t payload_length, std::uint32_t descriptors);

// A connected pair of non-blocking, close-on-exec stream sockets.
Result<std::pair<support::UniqueFd, support::UniqueFd>> reply_socket_pair();

// Sets O_NONBLOCK on `fd`.
Result<void> set_non_blocking(int fd);

// Writes every byte; `descriptors` ride with the first sendmsg that accepts data.
asio::awaitable<Result<void>> write_all(Descriptor& descriptor, std::span<const std::uint8_t> bytes,
                                        std::span<const int> descriptors);
// One read of up to `size` bytes that waits for data; never 0 bytes (the end of the
// stream is the "could not read" error). Descriptors that arrive are closed.
asio::awaitable<Result<std::size_t>> receive_some(Descriptor& descriptor, std::uint8_t* buffer, std::size_t size);
// Reads exactly out.size() bytes, expecting no descriptors.
asio::awaitable<Result<void>> read_exact(Descriptor& descriptor, std::span<std::uint8_t> out);
// Reads `length` payload bytes, appending to `out` as they arrive (so a length announced
// by a peer costs memory only when the bytes come), and keeps the descriptors of every
// SCM_RIGHTS message received meanwhile, in arrival order.
asio::awaitable<Result<void>> read_payload(Descriptor& descriptor, std::uint32_t length, std::uint32_t max_descriptors,
                                           std::vector<std::uint8_t>& out, std::vector<support::UniqueFd>& descriptors);

// ---- the descriptor list of the message being encoded or decoded ----

namespace detail {
struct DescriptorContext {
  std::vector<int>* outgoing = nullptr;
  std::vector<support::UniqueFd>* incoming = nullptr;
};
DescriptorContext*& descriptor_context();
}  // namespace detail

// While alive, sender ends met by the encoder are appended to `out`.
class EncodingDescriptors {
 public:
  explicit EncodingDescriptors(std::vector<int>& out);
  ~EncodingDescriptors();
  EncodingDescriptors(const EncodingDescriptors&) = delete;
  EncodingDescriptors& operator=(const EncodingDescriptors&) = delete;

 private:
  detail::DescriptorContext context_;
  detail::DescriptorContext* previous_;
};

// While alive, decoded sender ends take their descriptors from `received`.
class DecodingDescriptors {
 public:
  explicit DecodingDescriptors(std::vector<support::UniqueFd>& received);
  ~DecodingDescriptors();
  DecodingDescriptors(const DecodingDescriptors&) = delete;
  DecodingDescriptors& operator=(const DecodingDescriptors&) = delete;

 private:
  detail::DescriptorContext context_;
  detail::DescriptorContext* previous_;
};

Result<void> encode_descriptor(wire::Encoder& encoder, int fd);
Result<support::UniqueFd> decode_descriptor(wire::Decoder& decoder);

// The payload of one frame: encoding of (value, true), with the descriptors collected.
template <class T>
Result<std::vector<std::uint8_t>> encode_payload(const T& value, std::vector<int>& descriptors) {
  std::vector<std::uint8_t> payload;
  EncodingDescriptors scope(descriptors);
  wire::Encoder encoder(payload);
  auto encoded = wire::encode_value(encoder, value);
  if (!encoded) return std::unexpected(std::move(encoded).error());
  encoder.put_int<std::uint8_t>(1);
  if (payload.size() > UINT32_MAX) return support::fail("message too large for one frame");
  return payload;
}

template <class T>
Result<T> decode_payload(std::span<const std::uint8_t> payload, std::vector<support::UniqueFd>& descriptors) {
  DecodingDescriptors scope(descriptors);
  wire::Decoder decoder(payload);
  auto value = wire::decode_value<T>(decoder);
  if (!value) return std::unexpected(Error(ErrorKind::Other, value.error().outer()));
  auto flag = wire::decode_value<bool>(decoder);
  if (!flag) return std::unexpected(Error(ErrorKind::Other, flag.error().outer()));
  return value;
}

// Appends the frame of `value` to `out`: the bytes send() would write for it. Fails
// (leaving `out` as it was) for a value that would pass descriptors: those go alone.
template <class T>
Result<void> append_frame(std::vector<std::uint8_t>& out, const T& value) {
  const std::size_t start = out.size();
  out.resize(start + kFrameHeaderSize);
  std::vector<int> descriptors;
  Result<void> encoded;
  {
    EncodingDescriptors scope(descriptors);
    wire::Encoder encoder(out);
    encoded = wire::encode_value(encoder, value);
    if (encoded) encoder.put_int<std::uint8_t>(1);
  }
  const std::size_t length = out.size() - start - kFrameHeaderSize;
  if (encoded && !descriptors.empty()) encoded = support::fail("a value that passes descriptors is sent alone");
  if (encoded && length > UINT32_MAX) encoded = support::fail("message too large for one frame");
  if (!encoded) {
    out.resize(start);
    return encoded;
  }
  auto header = frame_header(static_cast<std::uint32_t>(length), 0);
  std::copy(header.begin(), header.end(), out.begin() + static_cast<std::ptrdiff_t>(start));
  return {};
}

// ---- typed handles ----

// Writes values of type T, one frame each. Holds a plain descriptor until it first
// writes, and joins the event loop of the coroutine that writes then: a handle that
// travels inside a request to another process never touches this process's loop.
template <class T>
class TypedSender {
 public:
  TypedSender() = default;
  explicit TypedSender(support::UniqueFd fd) : fd_(std::move(fd)) {}

  int native_handle() const { return descriptor_ ? descriptor_->native_handle() : fd_.get(); }
  bool valid() const { return native_handle() >= 0; }

  Result<void> attach(const Executor& executor) {
    if (descriptor_) return {};
    if (!fd_.valid()) return support::fail(Error::from_errno(EBADF));
    boost::system::error_code ec;
    auto descriptor = std::make_unique<Descriptor>(executor);
    descriptor->assign(fd_.get(), ec);
    if (ec) return support::fail(Error::from_errno(ec.value()));
    fd_.release();
    descriptor_ = std::move(descriptor);
    return {};
  }

  // Abandons a write in progress (it fails with the deadline error).
  void cancel() {
    if (descriptor_) {
      boost::system::error_code ec;
      descriptor_->cancel(ec);
    }
  }
  void close() {
    descriptor_.reset();
    fd_.reset();
  }

  // Consumes `value`: sender ends inside it pass to the peer, and our copies close when
  // the frame has been written or the write has failed.
  asio::awaitable<Result<void>> send(T value) {
    std::vector<int> descriptors;
    auto payload = encode_payload(value, descriptors);
    if (!payload) co_return std::unexpected(std::move(payload).error());
    if (!descriptor_) {
      auto attached = attach(co_await asio::this_coro::executor);
      if (!attached) co_return attached;
    }
    auto header = frame_header(static_cast<std::uint32_t>(payload->size()),
                               static_cast<std::uint32_t>(descriptors.size()));
    auto written = co_await write_all(*descriptor_, header, {});
    if (written) written = co_await write_all(*descriptor_, *payload, descriptors);
    co_return written;
  }

  // Writes frames made by append_frame, however many, as one stream of bytes: a batch
  // of values costs one write, not two per value.
  asio::awaitable<Result<void>> send_frames(std::span<const std::uint8_t> frames) {
    if (!descriptor_) {
      auto attached = attach(co_await asio::this_coro::executor);
      if (!attached) co_return attached;
    }
    co_return co_await write_all(*descriptor_, frames, {});
  }

 private:
  support::UniqueFd fd_;
  std::unique_ptr<Descriptor> descriptor_;
};

// Reads values of type T, one frame each.
template <class T>
class TypedReceiver {
 public:
  TypedReceiver() = default;

  static Result<TypedReceiver> open(const Executor& executor, support::UniqueFd fd) {
    TypedReceiver receiver;
    boost::system::error_code ec;
    receiver.descriptor_ = std::make_unique<Descriptor>(executor);
    receiver.descriptor_->assign(fd.get(), ec);
    if (ec) return support::fail(Error::from_errno(ec.value()));
    fd.release();
    return receiver;
  }

  int native_handle() const { return descriptor_ ? descriptor_->native_handle() : -1; }
  void cancel() {
    if (descriptor_) {
      boost::system::error_code ec;
      descriptor_->cancel(ec);
    }
  }
  void close() { descriptor_.reset(); }
  // For a reader that takes over the connection (FrameBatchReceiver).
  std::unique_ptr<Descriptor> take_descriptor() { return std::move(descriptor_); }

  asio::awaitable<Result<T>> receive() {
    if (!descriptor_) co_return std::unexpected(Error::from_errno(EBADF));
    std::array<std::uint8_t, kFrameHeaderSize> header{};
    auto got = co_await read_exact(*descriptor_, header);
    if (!got) co_return std::unexpected(std::move(got).error());
    std::uint32_t length = 0;
    std::uint32_t count = 0;
    wire::Decoder decoder(std::span<const std::uint8_t>(header.data(), header.size()));
    length = *decoder.take_int<std::uint32_t>();
    count = *decoder.take_int<std::uint32_t>();
    std::vector<std::uint8_t> payload;
    std::vector<support::UniqueFd> descriptors;
    got = co_await read_payload(*descriptor_, length, count, payload, descriptors);
    if (!got) co_return std::unexpected(std::move(got).error());
    co_return decode_payload<T>(payload, descriptors);
  }

 private:
  std::unique_ptr<Descriptor> descriptor_;
};

// Reads values of type T, which pass no descriptors (any that arrive are closed), as
// many frames as one read brings: a peer that writes a batch of frames at once is read
// with a read or two, not two reads per frame. Frames come out in the order written.
template <class T>
class FrameBatchReceiver {
 public:
  static constexpr std::size_t kReadSize = 64 * 1024;

  explicit FrameBatchReceiver(std::unique_ptr<Descriptor> descriptor) : descriptor_(std::move(descriptor)) {}

  // The values of the frames received completely so far, at least one, at most `most`,
  // in order. A frame that fails to decode ends the stream: the values before it come
  // first, and its error with the next call; so does the end of the stream.
  asio::awaitable<Result<std::vector<T>>> receive_batch(std::size_t most) {
    std::vector<T> values;
    if (!descriptor_) co_return std::unexpected(Error::from_errno(EBADF));
    for (;;) {
      if (!failure_) take_frames(values, most);
      if (!values.empty()) co_return values;
      if (failure_) co_return std::unexpected(*failure_);
      auto got = co_await read_more();
      if (!got) failure_ = std::move(got).error();
    }
  }

  // Bytes received and not yet taken as values (a partial frame).
  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  void take_frames(std::vector<T>& values, std::size_t most) {
    while (values.size() < most) {
      std::span<const std::uint8_t> rest(buffer_.data() + start_, buffer_.size() - start_);
      if (rest.size() < kFrameHeaderSize) break;
      wire::Decoder header(rest.first(kFrameHeaderSize));
      const std::uint32_t length = *header.take_int<std::uint32_t>();
      if (rest.size() - kFrameHeaderSize < length) break;
      std::vector<support::UniqueFd> none;
      auto value = decode_payload<T>(rest.subspan(kFrameHeaderSize, length), none);
      start_ += kFrameHeaderSize + length;
      if (!value) {
        failure_ = std::move(value).error();
        return;
      }
      values.push_back(std::move(*value));
    }
    if (start_ == buffer_.size()) {
      buffer_.clear();
      start_ = 0;
    }
  }

  // One read of whatever has arrived (up to kReadSize); the buffer grows only by what
  // comes, so a length announced by a peer costs memory only when its bytes do.
  asio::awaitable<Result<void>> read_more() {
    if (start_ > 0) {
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
      start_ = 0;
    }
    const std::size_t before = buffer_.size();
    buffer_.resize(before + kReadSize);
    auto n = co_await receive_some(*descriptor_, buffer_.data() + before, kReadSize);
    buffer_.resize(before + (n ? *n : 0));
    if (!n) co_return std::unexpected(std::move(n).error());
    co_return Result<void>{};
  }

  std::unique_ptr<Descriptor> descriptor_;
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;
  std::optional<Error> failure_;
};

// Splits a connected stream socket into a writing handle (the socket itself, whose
// number identifies the connection) and a reading handle (a duplicate), both non-blocking,
// close-on-exec and registered with `executor`.
template <class Out, class In>
Result<std::pair<TypedSender<Out>, TypedReceiver<In>>> open_typed_connection(const Executor& executor,
                                                                            support::UniqueFd socket) {
  if (auto made = set_non_blocking(socket.get()); !made) return std::unexpected(std::move(made).error());
  support::UniqueFd duplicate(::fcntl(socket.get(), F_DUPFD_CLOEXEC, 0));
  if (!duplicate.valid()) return support::fail(Error::from_errno(errno));
  TypedSender<Out> sender(std::move(socket));
  if (auto attached = sender.attach(executor); !attached) return std::unexpected(std::move(attached).error());
  auto receiver = TypedReceiver<In>::open(executor, std::move(duplicate));
  if (!receiver) return std::unexpected(std::move(receiver).error());
  return std::pair<TypedSender<Out>, TypedReceiver<In>>(std::move(sender), std::move(*receiver));
}

}  // namespace quillbeam::ipc

namespace quillbeam::wire {
// A sender end travels as a 4-byte index into the descriptors of its message.
template <class T>
struct WireTraits<ipc::TypedSender<T>> {
  static Result<void> encode(Encoder& e, const ipc::TypedSender<T>& sender) {
    return ipc::encode_descriptor(e, sender.native_handle());
  }
  static Result<ipc::TypedSender<T>> decode(Decoder& d) {
    auto fd = ipc::decode_descriptor(d);
    if (!fd) return std::unexpected(std::move(fd).error());
    return ipc::TypedSender<T>(std::move(*fd));
  }
};
}  // namespace quillbeam::wire
