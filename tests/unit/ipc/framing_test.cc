/*
 * Checks how typed messages travel over a connected socket pair: the exact bytes of a frame, the
 * descriptors passed beside it, and how bad or cut-off input is reported. Raw helpers play one end
 * with plain socket calls, so the sender is compared with handwritten bytes and the receiver is
 * fed frames that a correct sender would not produce. Other tests join a real sender to a real
 * receiver. Each test drives its coroutines on its own io_context, one at a time when the data
 * fits the socket buffers, and side by side when writing can only go on while the peer reads. The
 * last part repeats this for many frames joined in one buffer.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "ipc/framing.h"
#include "ipc/run_in_child.h"
#include "state/tracking_command.h"
#include "test_support.h"

namespace quillbeam::ipc {
namespace {

using testing::run_on_loop;
using Bytes = std::vector<std::uint8_t>;

// The fixed result makes the reply recognisable: the test that sends it back over the passed
// descriptor expects exactly 42.
struct Answer {
  using ResultType = std::uint64_t;
  static std::uint64_t call() { return 42; }
};
using Request = RunCommandInChild<Answer>;

std::pair<support::UniqueFd, support::UniqueFd> socket_pair() {
  auto pair = reply_socket_pair();
  EXPECT_TRUE(pair.has_value());
  return std::move(*pair);
}

// Reads what arrived on a raw socket (blocking up to the count), with any descriptors.
Bytes read_raw(int fd, std::size_t count, std::vector<int>* fds = nullptr) {
  Bytes out(count);
  std::size_t got = 0;
  // A stream may deliver the bytes in pieces. Each pass asks only for what is still lacking, so
  // nothing beyond the count is consumed and a test can read a header and its payload in separate
  // calls.
  while (got < count) {
    char control[CMSG_SPACE(8 * sizeof(int))];
    iovec iov{out.data() + got, count - got};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    // The kernel overwrites this length with what it delivered, so the message is set up afresh on
    // every pass.
    message.msg_controllen = sizeof control;
    // Close-on-exec belongs to the receiver's new descriptor and does not travel with the message,
    // so it has to be asked for here.
    ssize_t n = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    // A non-blocking socket with nothing to read yet is not at its end: wait a little and try
    // again.
    if (n < 0 && errno == EAGAIN) {
      ::usleep(1000);
      continue;
    }
    // Zero means the peer has closed, and a negative value is some other error. Both end the read
    // with what came so far, so the caller sees a short result.
    if (n <= 0) break;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      // The control length includes its header. With a 16-byte header and 4-byte integers, a
      // length of 20 gives (20 - 16) / 4 = 1 descriptor.
      std::size_t k = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < k; ++i) {
        int received;
        std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        // Descriptors handed out here are open in this process, and closing them is up to the
        // caller.
        if (fds != nullptr) fds->push_back(received);
      }
    }
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

void write_raw(int fd, const Bytes& bytes) {
  // The whole buffer must go out in one call. MSG_NOSIGNAL turns a closed peer into an error
  // return instead of SIGPIPE. A failed assertion leaves only this helper, not the calling test.
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// The length and descriptor count are taken as given, not worked out from the payload, so a test
// can make them disagree: frame(5, 0, {6, 0}) announces five bytes and carries two.
Bytes frame(std::uint32_t length, std::uint32_t fds, Bytes payload) {
  auto header = frame_header(length, fds);
  Bytes out(header.begin(), header.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TEST(Framing, RequestIsThirteenBytesAndOneDescriptor) {
  boost::asio::io_context io;
  auto [ours, theirs] = socket_pair();
  TypedSender<Request> sender(std::move(ours));
  auto created = Request::create(io.get_executor());
  ASSERT_TRUE(created.has_value());
  // The reading end is taken out first and stays here, while the request that holds the other end
  // is moved into the send below.
  auto reply_reader = std::move(created->second);
  auto sent = run_on_loop(io, sender.send(std::move(created->first)));
  ASSERT_TRUE(sent.has_value()) << sent.error().chain();

  std::vector<int> fds;
  Bytes got = read_raw(theirs.get(), 13, &fds);
  // Two little-endian header words come first, payload length 5 and descriptor count 1. The five
  // payload bytes follow, beginning with the four-byte descriptor index 0: 8 + 5 = 13.
  EXPECT_EQ(got, (Bytes{5, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}));
  ASSERT_EQ(fds.size(), 1u);
  EXPECT_NE(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
  // We hold the only copy of the reply end now: closing it ends the parent's wait.
  ::close(fds[0]);
  auto reply = run_on_loop(io, reply_reader.receive());
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().outer(), "could not read");
  EXPECT_TRUE(is_connection_closed(reply.error()));
}

TEST(Framing, ReplyTravelsOverThePassedDescriptor) {
  boost::asio::io_context io;
  auto [parent_end, child_end] = socket_pair();
  TypedSender<Request> to_child(std::move(parent_end));
  auto from_parent = TypedReceiver<Request>::open(io.get_executor(), std::move(child_end));
  ASSERT_TRUE(from_parent.has_value());
  auto created = Request::create(io.get_executor());
  ASSERT_TRUE(created.has_value());
  // Each step runs to its end before the next begins. That works without a concurrent reader
  // because these messages are small enough to wait in the socket buffer.
  ASSERT_TRUE(run_on_loop(io, to_child.send(std::move(created->first))).has_value());
  auto request = run_on_loop(io, from_parent->receive());
  ASSERT_TRUE(request.has_value()) << request.error().chain();
  ASSERT_TRUE(run_on_loop(io, request->result_sender.send(Answer::call())).has_value());
  // The reply is already queued in the socket, so closing the writing end does not take it away
  // from the reader.
  request->result_sender.close();
  auto reply = run_on_loop(io, created->second.receive());
  ASSERT_TRUE(reply.has_value()) << reply.error().chain();
  EXPECT_EQ(*reply, 42u);
}

TEST(Framing, LargeCommandArrivesInPiecesAndDecodes) {
  boost::asio::io_context io;
  auto [a, b] = socket_pair();
  // With buffers this small, the command of over 1 MiB cannot be sent in one write: the sender has
  // to wait for room again and again.
  int small = 4096;
  ::setsockopt(a.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(b.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  TypedSender<state::TrackingCommandEnum> sender(std::move(a));
  auto receiver = TypedReceiver<state::TrackingCommandEnum>::open(io.get_executor(), std::move(b));
  ASSERT_TRUE(receiver.has_value());
  std::string big(1 << 20, 'x');
  state::TrackingCommandEnum command = state::RegisterFunctionCommand{memtrack::FunctionId{7}, big, "f"};
  Result<void> sent;
  // Starts as a failure, so a receive that never completes cannot pass for a success.
  Result<state::TrackingCommandEnum> got = support::fail("not run");
  // Both coroutines are started before the loop runs. Running the send alone to its end would
  // never finish, since nobody would empty the full buffers.
  boost::asio::co_spawn(io, sender.send(command), [&](std::exception_ptr, Result<void> r) { sent = r; });
  boost::asio::co_spawn(io, receiver->receive(),
                        [&](std::exception_ptr, Result<state::TrackingCommandEnum> r) { got = std::move(r); });
  io.run();
  ASSERT_TRUE(sent.has_value()) << sent.error().chain();
  ASSERT_TRUE(got.has_value()) << got.error().chain();
  auto* f = std::get_if<state::RegisterFunctionCommand>(&*got);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->filename.size(), big.size());
  EXPECT_EQ(f->function, "f");
}

TEST(Framing, DescriptorsArriveWithTheFirstPieceOfPayload) {
  boost::asio::io_context io;
  auto [a, b] = socket_pair();
  TypedSender<Request> sender(std::move(a));
  auto created = Request::create(io.get_executor());
  ASSERT_TRUE(run_on_loop(io, sender.send(std::move(created->first))).has_value());
  std::vector<int> fds;
  // Eight bytes are exactly the header. A descriptor attached to the header's bytes would turn up
  // in this read, so the empty list shows that it comes later.
  read_raw(b.get(), 8, &fds);
  EXPECT_TRUE(fds.empty());
  // Ancillary data comes with the first byte of the send that carried it, so one payload byte is
  // enough to collect the descriptor.
  read_raw(b.get(), 1, &fds);
  EXPECT_EQ(fds.size(), 1u);
  for (int fd : fds) ::close(fd);
}

// The closed flag has two uses: it makes the test close the writing end after the bytes, and it is
// the expected answer of is_connection_closed. Where it is false the writer stays open, so the
// outcome must come from decoding and not from the end of the stream.
struct MalformedCase {
  const char* name;
  Bytes bytes;
  const char* message;  // empty: decodes; "*": any decoding error
  bool closed;
};

// Two cases look alike but differ in the announced length. frame(2, 0, {6, 0}) is a complete frame
// whose value runs out while decoding, an io error. frame(5, 0, {6, 0}) followed by a close lacks
// three announced bytes, so the read itself fails. In the eight-byte frame the value ends after
// five bytes and the three left over are ignored.
TEST(Framing, ReceiveOutcomesForRawFrames) {
  // ResetCommand is variant 6: four index bytes, then the flag.
  const std::vector<MalformedCase> cases = {
      {"reset", frame(5, 0, {6, 0, 0, 0, 1}), "", false},
      {"extra bytes inside the length", frame(8, 0, {6, 0, 0, 0, 1, 9, 9, 9}), "", false},
      {"flag byte 2", frame(5, 0, {6, 0, 0, 0, 2}), "*", false},
      {"variant past the encodable ones", frame(5, 0, {11, 0, 0, 0, 1}), "variant index 0 <= i < 11", false},
      {"payload shorter than the value", frame(2, 0, {6, 0}), "io error", false},
      {"closed between frames", {}, "could not read", true},
      {"closed inside the header", {5, 0, 0}, "could not read", true},
      {"closed inside the payload", frame(5, 0, {6, 0}), "could not read", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    auto [a, b] = socket_pair();
    auto receiver = TypedReceiver<state::TrackingCommandEnum>::open(io.get_executor(), std::move(b));
    ASSERT_TRUE(receiver.has_value());
    if (!c.bytes.empty()) write_raw(a.get(), c.bytes);
    // Closing comes after writing: the queued bytes are still delivered, and only then does the
    // receiver meet the end.
    if (c.closed) a.reset();
    auto got = run_on_loop(io, receiver->receive());
    if (std::string(c.message).empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().chain();
      EXPECT_TRUE(std::holds_alternative<state::ResetCommand>(*got));
    } else {
      ASSERT_FALSE(got.has_value());
      if (std::string(c.message) != "*") {
        EXPECT_NE(got.error().outer().find(c.message), std::string::npos) << got.error().outer();
      }
      EXPECT_EQ(is_connection_closed(got.error()), c.closed);
    }
  }
}

TEST(Framing, DescriptorIndexOutsideTheMessage) {
  boost::asio::io_context io;
  auto [a, b] = socket_pair();
  auto receiver = TypedReceiver<Request>::open(io.get_executor(), std::move(b));
  ASSERT_TRUE(receiver.has_value());
  // Index 1 in a message that carries one descriptor.
  auto header = frame_header(5, 1);
  // The header goes out on its own, without control data, so that the descriptor accompanies the
  // payload as in a real send.
  write_raw(a.get(), Bytes(header.begin(), header.end()));
  auto [x, y] = socket_pair();
  // Only the number is borrowed. The kernel makes a new descriptor for the receiver, and x keeps
  // and closes its own.
  int passed = x.get();
  Bytes payload{1, 0, 0, 0, 1};
  char control[CMSG_SPACE(sizeof(int))];
  iovec iov{payload.data(), payload.size()};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts in the buffer size above.
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &passed, sizeof passed);
  ASSERT_EQ(::sendmsg(a.get(), &message, MSG_NOSIGNAL), 5);
  auto got = run_on_loop(io, receiver->receive());
  ASSERT_FALSE(got.has_value());
  // With one descriptor in the message only index 0 exists. Index 1 must be refused as a bad
  // value, and not be taken for a lost connection.
  EXPECT_EQ(got.error().outer(), "fd not found in mapping");
  EXPECT_FALSE(is_connection_closed(got.error()));
}

TEST(Framing, SenderEndsOnlyEncodeInsideAMessage) {
  auto [a, b] = socket_pair();
  TypedSender<std::uint64_t> end(std::move(a));
  auto encoded = wire::encode(end);
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error().outer(), "can only serialize in ipc mode");
  // Four bytes are a complete index, so the refusal comes from decoding outside a message and not
  // from input that is too short.
  Bytes index{0, 0, 0, 0};
  auto decoded = wire::decode<TypedSender<std::uint64_t>>(std::span<const std::uint8_t>(index));
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().outer(), "can only deserialize in ipc mode");
}

TEST(Framing, WriteToAGonePeerIsBrokenPipeNotASignal) {
  boost::asio::io_context io;
  auto [a, b] = socket_pair();
  // The peer is gone before the first write. SIGPIPE would by default end the whole test process,
  // so reaching the checks below is part of the proof.
  b.reset();
  TypedSender<state::TrackingCommandEnum> sender(std::move(a));
  auto sent = run_on_loop(io, sender.send(state::ResetCommand{}));
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(is_connection_closed(sent.error()));
}

TEST(Framing, UnencodableCommandFailsBeforeWriting) {
  boost::asio::io_context io;
  auto [a, b] = socket_pair();
  TypedSender<state::TrackingCommandEnum> sender(std::move(a));
  auto [reply, ignored] = support::bounded_channel<state::AllocatedMemory>(1);
  auto sent = run_on_loop(io, sender.send(state::GetCurrentAllocatedMemoryCommand{reply}));
  ASSERT_FALSE(sent.has_value());
  char byte;
  // The sender is still open, so -1 means that no byte is waiting, where 0 would mean a closed
  // peer. Part of a frame left here would put every later frame out of step.
  EXPECT_EQ(::recv(b.get(), &byte, 1, MSG_DONTWAIT), -1);
}

TEST(Framing, SocketPathMustFitTheAddress) {
  EXPECT_EQ(*memory_socket_path("/tmp/x"), "/tmp/x/memory.sock");
  // The directory has 101 characters and "/memory.sock" adds 12, making 113, more than the 108
  // bytes of a Linux socket address.
  EXPECT_FALSE(memory_socket_path("/" + std::string(100, 'd')).has_value());
}

// Only errors that mean the peer went away count as closed. A failed read belongs to them, but the
// general send error and a passed deadline do not.
TEST(Framing, ConnectionClosedClassification) {
  struct Case {
    Error error;
    bool closed;
  };
  const std::vector<Case> cases = {
      {Error::from_errno(ECONNRESET), true},
      {Error::from_errno(EPIPE), true},
      {could_not_read_error(), true},
      {could_not_send_error(), false},
      {Error(ErrorKind::Other, "tag for enum is not valid"), false},
      {Error::from_errno(EBADF), false},
      {deadline_passed_error(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_connection_closed(c.error), c.closed) << c.error.outer();
}

// ---- batches of frames ----

std::vector<state::TrackingCommandEnum> mixed_commands(std::size_t small, std::size_t big_bytes) {
  std::vector<state::TrackingCommandEnum> out;
  for (std::size_t i = 0; i < small; ++i) {
    // The values follow from i, so a lost, repeated or swapped command shows up in the comparison.
    // With small = 20 there are 20 additions and 7 removals (i = 0, 3, ... 18), and one large
    // command after i = 10 if asked for: 28 in all.
    out.push_back(state::AddAllocationCommand{memtrack::ProcessUid{7}, {i, i + 1}, 4096 * i, i + 1});
    if (i % 3 == 0) out.push_back(state::RemoveAllocationCommand{memtrack::ProcessUid{7}, 4096 * i});
    if (big_bytes > 0 && i == small / 2) {
      out.push_back(state::RegisterFunctionCommand{memtrack::FunctionId{i}, std::string(big_bytes, 'f'), "g"});
    }
  }
  return out;
}

// One line of text per command lets a single string comparison cover both content and order.
std::string described(const std::vector<state::TrackingCommandEnum>& commands) {
  std::string out;
  for (const auto& c : commands) out += state::debug_string(c) + "\n";
  return out;
}

TEST(FrameBatch, ABatchIsTheBytesOfOneSendPerCommand) {
  boost::asio::io_context io;
  auto [a, b] = socket_pair();
  TypedSender<state::TrackingCommandEnum> sender(std::move(a));
  auto commands = mixed_commands(20, 300);
  Bytes batch;
  for (const auto& c : commands) ASSERT_TRUE(append_frame(batch, c).has_value());
  for (const auto& c : commands) ASSERT_TRUE(run_on_loop(io, sender.send(c)).has_value());
  // The separate sends must give the same bytes as the batch, and the read after this one shows
  // that they wrote nothing more.
  EXPECT_EQ(read_raw(b.get(), batch.size()), batch);
  char more;
  EXPECT_EQ(::recv(b.get(), &more, 1, MSG_DONTWAIT), -1);
}

TEST(FrameBatch, ValuesThatCannotJoinABatchLeaveItAsItWas) {
  boost::asio::io_context io;
  Bytes batch;
  ASSERT_TRUE(append_frame(batch, state::TrackingCommandEnum{state::ResetCommand{}}).has_value());
  // The batch already holds a good frame. A refused value must leave no partial bytes behind it,
  // or the reader would lose the frame boundaries.
  const Bytes before = batch;
  auto [reply, ignored] = support::bounded_channel<state::AllocatedMemory>(1);
  EXPECT_FALSE(append_frame(batch, state::TrackingCommandEnum{state::GetCurrentAllocatedMemoryCommand{reply}}));
  EXPECT_EQ(batch, before);
  // A request passes a descriptor: it goes in a frame of its own, never in a batch.
  auto created = Request::create(io.get_executor());
  ASSERT_TRUE(created.has_value());
  EXPECT_FALSE(append_frame(batch, created->first));
  EXPECT_EQ(batch, before);
}

TEST(FrameBatch, EveryCommandArrivesOnceInOrderWhateverTheReadsAndTheBatchLimit) {
  struct Case {
    const char* name;
    std::size_t small;
    std::size_t big_bytes;  // one command larger than a read, in the middle
    std::size_t most;
    int buffer;  // socket buffers: small ones split frames between reads
  };
  const std::vector<Case> cases = {
      {"one command", 1, 0, 4096, 0},
      {"thousands, one batch limit", 5000, 0, 4096, 0},
      {"thousands, one command at a time", 3000, 0, 1, 4096},
      {"frames split between reads", 2000, 0, 7, 4096},
      {"a command larger than a read", 50, 300 * 1024, 4096, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    auto [a, b] = socket_pair();
    if (c.buffer > 0) {
      ::setsockopt(a.get(), SOL_SOCKET, SO_SNDBUF, &c.buffer, sizeof c.buffer);
      ::setsockopt(b.get(), SOL_SOCKET, SO_RCVBUF, &c.buffer, sizeof c.buffer);
    }
    auto commands = mixed_commands(c.small, c.big_bytes);
    Bytes frames;
    for (const auto& command : commands) ASSERT_TRUE(append_frame(frames, command).has_value());
    TypedSender<state::TrackingCommandEnum> sender(std::move(a));
    auto opened = TypedReceiver<state::TrackingCommandEnum>::open(io.get_executor(), std::move(b));
    ASSERT_TRUE(opened.has_value());
    // The descriptor moves from the typed receiver to the batch receiver, so only one of them
    // reads the stream.
    FrameBatchReceiver<state::TrackingCommandEnum> receiver(opened->take_descriptor());
    Result<void> sent = support::fail("not run");
    boost::asio::co_spawn(io, sender.send_frames(frames), [&](std::exception_ptr, Result<void> r) {
      sent = r;
      // Closing once the frames are out is what ends the receive loop below. Without it that loop
      // would wait for more, and io.run() would not return.
      sender.close();
    });
    std::vector<state::TrackingCommandEnum> got;
    std::size_t largest = 0;
    // Starts as a success and is set only when the receive loop meets an error, so the later check
    // proves that the loop reached the end of the stream.
    Result<void> ended;
    // The lambda itself is passed, not the awaitable it returns, so co_spawn keeps the closure
    // alive for as long as the coroutine runs.
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          for (;;) {
            auto batch = co_await receiver.receive_batch(c.most);
            if (!batch) {
              ended = std::unexpected(std::move(batch).error());
              co_return;
            }
            largest = std::max(largest, batch->size());
            for (auto& command : *batch) got.push_back(std::move(command));
          }
        },
        boost::asio::detached);
    io.run();
    ASSERT_TRUE(sent.has_value()) << sent.error().chain();
    ASSERT_FALSE(ended.has_value());
    EXPECT_TRUE(is_connection_closed(ended.error())) << ended.error().chain();
    // The limit really applies: 5000 additions bring 1667 removals, 6667 commands in all, which
    // need at least two batches of at most 4096.
    EXPECT_LE(largest, c.most);
    EXPECT_EQ(got.size(), commands.size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing thousands of lines.
    EXPECT_TRUE(described(got) == described(commands));
    // No part of a frame may be left in the receiver once the stream has ended between frames.
    EXPECT_EQ(receiver.buffered(), 0u);
  }
}

TEST(FrameBatch, WhatCameBeforeABadFrameOrTheEndIsHandedOverFirst) {
  // Closing the writer and expecting a closed connection are separate fields here. In the first
  // case two resets precede the unknown variant, so two are handed over, and the reset behind it
  // is never counted.
  struct Case {
    const char* name;
    Bytes bytes;
    bool close;
    std::size_t before;   // resets handed over before the error
    const char* message;  // the error that follows
    bool closed;
  };
  const Bytes reset = frame(5, 0, {6, 0, 0, 0, 1});
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::vector<Case> cases = {
      {"unknown variant after two", join({reset, reset, frame(5, 0, {99, 0, 0, 0, 1}), reset}), false, 2,
       "variant index 0 <= i < 11", false},
      {"bad flag first", join({frame(5, 0, {6, 0, 0, 0, 2}), reset}), false, 0, "", false},
      {"payload shorter than the value", join({reset, frame(2, 0, {6, 0})}), false, 1, "io error", false},
      {"closed inside a header", join({reset, reset, reset, {5, 0, 0}}), true, 3, "could not read", true},
      {"closed inside a payload", join({reset, frame(5, 0, {6, 0})}), true, 1, "could not read", true},
      {"closed between frames", join({reset, reset}), true, 2, "could not read", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    auto [a, b] = socket_pair();
    auto opened = TypedReceiver<state::TrackingCommandEnum>::open(io.get_executor(), std::move(b));
    ASSERT_TRUE(opened.has_value());
    FrameBatchReceiver<state::TrackingCommandEnum> receiver(opened->take_descriptor());
    write_raw(a.get(), c.bytes);
    if (c.close) a.reset();
    std::size_t resets = 0;
    Result<void> ended;
    // The commands before the error may come in one batch or several, so calls go on until one
    // fails. Ten is a bound that stops the loop if the error never comes.
    for (int call = 0; call < 10 && ended; ++call) {
      auto batch = run_on_loop(io, receiver.receive_batch(4096));
      if (!batch) {
        ended = std::unexpected(std::move(batch).error());
        break;
      }
      // The test result adds 1 for a reset and 0 for any other command.
      for (const auto& command : *batch) resets += std::holds_alternative<state::ResetCommand>(command);
    }
    EXPECT_EQ(resets, c.before);
    ASSERT_FALSE(ended.has_value());
    EXPECT_NE(ended.error().outer().find(c.message), std::string::npos) << ended.error().outer();
    EXPECT_EQ(is_connection_closed(ended.error()), c.closed);
    // The stream has ended: later calls say so again, and hand over nothing more.
    EXPECT_FALSE(run_on_loop(io, receiver.receive_batch(4096)).has_value());
  }
}

}  // namespace
}  // namespace quillbeam::ipc
