/*
 * Moves length-prefixed frames and open descriptors over non-blocking Unix sockets, inside Asio
 * coroutines. Reads and writes try the raw system call first and suspend on async_wait only when
 * the kernel has nothing to give or no room. Descriptors take a side path: during encoding,
 * encode_descriptor puts an index in the payload and the number in a list reached through a
 * thread-local context; write_all passes that list along, read_payload gathers what arrives, and
 * decode_descriptor turns the index back into an owned descriptor. Encoding and decoding of
 * descriptors therefore work only while the matching scope object is alive.
 */
#include "ipc/framing.h"

#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/error.hpp>
#include <fmt/format.h>

#include "support/wording.h"

namespace quillbeam::ipc {
namespace {

// Cancelling a descriptor completes its pending wait with operation_aborted, so that code becomes
// the deadline error; other codes are passed on as errno values.
Error error_from_wait(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) return deadline_passed_error();
  return Error::from_errno(ec.value());
}

const char* kind_name(std::optional<ErrorKind> kind) {
  if (!kind) return "Other";
  switch (*kind) {
    case ErrorKind::Other: return "Other";
    case ErrorKind::UnexpectedEof: return "UnexpectedEof";
    case ErrorKind::BrokenPipe: return "BrokenPipe";
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::PermissionDenied: return "PermissionDenied";
    case ErrorKind::TimedOut: return "TimedOut";
    case ErrorKind::InvalidData: return "InvalidData";
    case ErrorKind::Http: return "Http";
  }
  return "Other";
}

// Frees every descriptor of the control messages: used when the caller expects none.
void collect_descriptors(msghdr& message, std::vector<support::UniqueFd>* keep) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // cmsg_len covers the header plus the data without trailing padding. On 64-bit Linux three
    // descriptors give 28, and (28 - 16) / 4 = 3.
    std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const unsigned char* data = CMSG_DATA(c);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, data + i * sizeof(int), sizeof fd);
      if (keep != nullptr) {
        // From here the UniqueFd owns the number and closes it unless someone releases it.
        keep->emplace_back(fd);
      } else {
        ::close(fd);
      }
    }
  }
}

// One recvmsg that waits for readability; returns the byte count (never 0).
asio::awaitable<Result<std::size_t>> receive_some(Descriptor& descriptor, std::uint8_t* buffer, std::size_t size,
                                                  std::size_t max_descriptors, std::vector<support::UniqueFd>* keep) {
  // 8-byte aligned, as cmsghdr wants.
  std::vector<std::uint64_t> control;
  // Without a control buffer the kernel has nowhere to deliver descriptors and discards them. The
  // size is rounded up to whole 8-byte words.
  if (max_descriptors > 0) {
    control.resize((CMSG_SPACE(max_descriptors * sizeof(int)) + 7) / 8);
  }
  for (;;) {
    iovec iov{buffer, size};
    // Rebuilt on each pass, because recvmsg overwrites msg_controllen with the length it used.
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    if (!control.empty()) {
      message.msg_control = control.data();
      message.msg_controllen = control.size() * sizeof(std::uint64_t);
    }
    ssize_t n = ::recvmsg(descriptor.native_handle(), &message, MSG_CMSG_CLOEXEC);
    if (n < 0) {
      int e = errno;
      if (e == EINTR) continue;
      // This branch needs O_NONBLOCK on the socket; a blocking one would stall the whole event
      // loop inside recvmsg.
      if (e == EAGAIN || e == EWOULDBLOCK) {
        auto [ec] = co_await descriptor.async_wait(Descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(error_from_wait(ec));
        continue;
      }
      co_return std::unexpected(Error::from_errno(e));
    }
    if (message.msg_controllen > 0) collect_descriptors(message, keep);
    // Zero bytes means the peer closed its end. A `size` of 0 would look the same, so callers must
    // ask for at least one byte.
    if (n == 0) co_return std::unexpected(could_not_read_error());
    co_return static_cast<std::size_t>(n);
  }
}

}  // namespace

asio::awaitable<Result<std::size_t>> receive_some(Descriptor& descriptor, std::uint8_t* buffer, std::size_t size) {
  co_return co_await receive_some(descriptor, buffer, size, 0, nullptr);
}

// "/tmp/x" and "/tmp/x/" both give "/tmp/x/memory.sock"; an empty directory gives the relative
// "memory.sock". The length test is >= because the terminating zero needs the last byte of
// sun_path.
Result<std::string> memory_socket_path(const std::string& ipc_directory) {
  std::string path = ipc_directory;
  if (!path.empty() && path.back() != '/') path += '/';
  path += MEMORY_SOCKET;
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return support::fail(Error(ErrorKind::InvalidData, fmt::format("path must be shorter than SUN_LEN: {}", path)));
  }
  return path;
}

// The end of stream from receive_some is recognised by its kind, UnexpectedEof. A passed deadline
// is TimedOut and does not count as a closed connection.
bool is_connection_closed(const Error& error) {
  if (auto e = error.errno_value(); e && (*e == ECONNRESET || *e == EPIPE)) return true;
  auto kind = error.kind();
  return kind == ErrorKind::BrokenPipe || kind == ErrorKind::UnexpectedEof;
}

Error could_not_read_error() { return Error(ErrorKind::UnexpectedEof, "could not read"); }
Error could_not_send_error() { return Error(ErrorKind::Other, "could not send"); }
Error deadline_passed_error() { return Error(ErrorKind::TimedOut, "deadline passed"); }

// Quotes and backslashes in the message are escaped, so a"b prints as a\"b. Causes are nested by
// recursion, each as the `source` of the error around it.
std::string error_debug(const Error& error) {
  std::string out = fmt::format("Error {{ kind: {}", kind_name(error.kind()));
  if (auto e = error.errno_value()) out += fmt::format(", code: {}", *e);
  out += ", message: \"";
  for (char ch : error.outer()) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  if (const Error* cause = error.cause()) out += ", source: " + error_debug(*cause);
  out += " }";
  return out;
}

std::string failed_result_debug(const Error& error) { return std::string(support::wording::FAILED_RESULT_OPEN) + error_debug(error) + std::string(support::wording::FAILED_RESULT_CLOSE); }

std::array<std::uint8_t, kFrameHeaderSize> frame_header(std::uint32_t payload_length, std::uint32_t descriptors) {
  std::array<std::uint8_t, kFrameHeaderSize> header{};
  // Both numbers are stored lowest byte first: a payload length of 300 (0x012C) becomes 2C 01 00
  // 00 in bytes 0 to 3, and the descriptor count fills bytes 4 to 7 likewise.
  for (int i = 0; i < 4; ++i) {
    header[i] = static_cast<std::uint8_t>(payload_length >> (8 * i));
    header[4 + i] = static_cast<std::uint8_t>(descriptors >> (8 * i));
  }
  return header;
}

Result<std::pair<support::UniqueFd, support::UniqueFd>> reply_socket_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
    return support::fail(Error::from_errno(errno));
  }
  return std::pair<support::UniqueFd, support::UniqueFd>(support::UniqueFd(fds[0]), support::UniqueFd(fds[1]));
}

Result<void> set_non_blocking(int fd) {
  // The current flags are read first so that setting O_NONBLOCK keeps the others. Status flags
  // belong to the open file description, so duplicates of `fd` share the change.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return support::fail(Error::from_errno(errno));
  return {};
}

asio::awaitable<Result<void>> write_all(Descriptor& descriptor, std::span<const std::uint8_t> bytes,
                                        std::span<const int> descriptors) {
  std::vector<std::uint64_t> control;
  if (!descriptors.empty()) control.resize((CMSG_SPACE(descriptors.size() * sizeof(int)) + 7) / 8);
  std::size_t offset = 0;
  bool descriptors_sent = descriptors.empty();
  // With empty `bytes` the loop never runs and the descriptors are not sent either. encode_payload
  // always ends with a flag byte, so a payload has at least one byte to carry them.
  while (offset < bytes.size()) {
    iovec iov{const_cast<std::uint8_t*>(bytes.data() + offset), bytes.size() - offset};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    // The control message is attached again on each retry until a sendmsg accepts data.
    if (!descriptors_sent) {
      message.msg_control = control.data();
      message.msg_controllen = CMSG_SPACE(descriptors.size() * sizeof(int));
      cmsghdr* c = CMSG_FIRSTHDR(&message);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(descriptors.size() * sizeof(int));
      std::memcpy(CMSG_DATA(c), descriptors.data(), descriptors.size() * sizeof(int));
    }
    // MSG_NOSIGNAL: a peer that has gone must come back as EPIPE, never as SIGPIPE
    // delivered to the profiled program.
    ssize_t n = ::sendmsg(descriptor.native_handle(), &message, MSG_NOSIGNAL);
    if (n > 0) {
      offset += static_cast<std::size_t>(n);
      // Even a short write has delivered all the descriptors; attaching them to the next one would
      // give the peer duplicates.
      descriptors_sent = true;
      continue;
    }
    if (n == 0) co_return std::unexpected(could_not_send_error());
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      auto [ec] = co_await descriptor.async_wait(Descriptor::wait_write, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::unexpected(error_from_wait(ec));
      continue;
    }
    co_return std::unexpected(Error::from_errno(e));
  }
  co_return Result<void>{};
}

// Collects short reads until `out` is full: an 8-byte header may come as 3 bytes and then 5. After
// a failure the bytes already read are gone from the socket, so the stream may stand in the middle
// of a frame.
asio::awaitable<Result<void>> read_exact(Descriptor& descriptor, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = co_await receive_some(descriptor, out.data() + got, out.size() - got, 0, nullptr);
    if (!n) co_return std::unexpected(std::move(n).error());
    got += *n;
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> read_payload(Descriptor& descriptor, std::uint32_t length, std::uint32_t max_descriptors,
                                           std::vector<std::uint8_t>& out, std::vector<support::UniqueFd>& descriptors) {
  constexpr std::size_t kChunk = 64 * 1024;
  // The peer's announced count only sizes the control buffer, and the cap bounds that size.
  std::size_t max_fds = std::min<std::size_t>(max_descriptors, kMaxPassedDescriptors);
  out.clear();
  while (out.size() < length) {
    // Never asks for more than the rest of this payload, so the next frame's header stays in the
    // socket. With length 100000 the first request is 65536; if 1000 bytes come, `out` shrinks to
    // 1000 and the next request is again 65536.
    std::size_t want = std::min<std::size_t>(kChunk, length - out.size());
    std::size_t before = out.size();
    out.resize(before + want);
    auto n = co_await receive_some(descriptor, out.data() + before, want, max_fds, &descriptors);
    if (!n) co_return std::unexpected(std::move(n).error());
    out.resize(before + *n);
  }
  co_return Result<void>{};
}

namespace detail {
// Null means no encoding or decoding scope is open on this thread. It is returned by reference so
// that the scope objects can replace and restore it.
DescriptorContext*& descriptor_context() {
  constinit thread_local DescriptorContext* current = nullptr;
  return current;
}
}  // namespace detail

// Installs a pointer to its own member and remembers the one before, so scopes nest and must end
// in reverse order. No co_await may come between start and end, or another coroutine on the thread
// would see this context.
EncodingDescriptors::EncodingDescriptors(std::vector<int>& out) : previous_(detail::descriptor_context()) {
  context_.outgoing = &out;
  detail::descriptor_context() = &context_;
}
EncodingDescriptors::~EncodingDescriptors() { detail::descriptor_context() = previous_; }

// Sets only `incoming`, so encode_descriptor fails inside a decoding scope, and decode_descriptor
// inside an encoding one.
DecodingDescriptors::DecodingDescriptors(std::vector<support::UniqueFd>& received) : previous_(detail::descriptor_context()) {
  context_.incoming = &received;
  detail::descriptor_context() = &context_;
}
DecodingDescriptors::~DecodingDescriptors() { detail::descriptor_context() = previous_; }

Result<void> encode_descriptor(wire::Encoder& encoder, int fd) {
  detail::DescriptorContext* context = detail::descriptor_context();
  if (context == nullptr || context->outgoing == nullptr) return support::fail("can only serialize in ipc mode");
  if (fd < 0) return support::fail(Error::from_errno(EBADF));
  // The index is the list size before the append, so the third descriptor gets 2. The number is
  // only borrowed: its owner must stay open until the write ends, which TypedSender::send ensures
  // by holding the value.
  encoder.put_int<std::uint32_t>(static_cast<std::uint32_t>(context->outgoing->size()));
  context->outgoing->push_back(fd);
  return {};
}

Result<support::UniqueFd> decode_descriptor(wire::Decoder& decoder) {
  detail::DescriptorContext* context = detail::descriptor_context();
  if (context == nullptr || context->incoming == nullptr) return support::fail("can only deserialize in ipc mode");
  auto index = decoder.take_int<std::uint32_t>();
  if (!index) return std::unexpected(std::move(index).error());
  auto& received = *context->incoming;
  // A descriptor already taken by an earlier index counts as missing: each one has one owner.
  if (*index >= received.size() || !received[*index].valid()) return support::fail("fd not found in mapping");
  // Releasing empties the slot without removing it, so the other indexes stay right and a second
  // use of this one fails the check above.
  return support::UniqueFd(received[*index].release());
}

}  // namespace quillbeam::ipc
