/*
 * Checks the commands that report memory events, both as bytes sent between processes and as
 * changes to a tracker. The wire tests encode a command, compare its size and leading index, then
 * decode it and encode it again. The state tests run commands directly on a fresh TrackerState,
 * without a thread, and read the totals after each step. Allocations refer to call stacks by
 * fingerprint, so a fingerprint has to be registered before an allocation that uses it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "state/tracking_command.h"
#include "support/failure.h"
#include "wire/wire_traits.h"

namespace quillbeam::state {
namespace {

std::vector<std::uint8_t> encode(const TrackingCommandEnum& command) {
  std::vector<std::uint8_t> out;
  wire::Encoder encoder(out);
  auto ok = wire::encode_value(encoder, command);
  EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error().chain());
  return out;
}

memtrack::Callstack stack(std::initializer_list<std::pair<std::uint64_t, std::uint16_t>> sites) {
  std::vector<memtrack::CallSiteId> calls;
  for (auto [f, line] : sites) calls.emplace_back(memtrack::FunctionId(f), line);
  return memtrack::Callstack::from_vec(std::move(calls));
}

// Each command starts with a 4-byte index, followed by its fields without padding. An added
// allocation is 4 + 4 for the pid + 16 for the fingerprint + 8 + 8 = 40 bytes. Changing a size
// here means that both ends of the connection must change together.
TEST(TrackingCommandWire, SizesAndLayouts) {
  struct Case {
    const char* name;
    TrackingCommandEnum command;
    std::size_t size;
  };
  std::vector<Case> cases;
  cases.push_back({"add allocation", AddAllocationCommand{{7}, {1, 2}, 4096, 5000000}, 40});
  cases.push_back({"remove allocation", RemoveAllocationCommand{{7}, 4096}, 16});
  cases.push_back({"add mmap", AddMmapCommand{{7}, {1, 2}, 4096, 8192}, 40});
  cases.push_back({"remove mmap", RemoveMmapCommand{{7}, 4096, 8192}, 24});
  // The fixed 28 bytes are the index (4), the function id (8) and two string lengths (8 each); the
  // texts add 5 and 2.
  cases.push_back({"register function", RegisterFunctionCommand{memtrack::FunctionId(9), "ab.py", "fn"}, 28 + 5 + 2});
  // The 20 bytes are two call sites, each with an 8-byte function id and a 2-byte line.
  cases.push_back({"register callstack", RegisterCallstackCommand{{1, 2}, stack({{1, 2}, {3, 4}})}, 29 + 20});
  cases.push_back({"reset", ResetCommand{}, 4});
  cases.push_back({"detach allocation", DetachAllocationCommand{{7}, 4096}, 16});
  cases.push_back({"attach allocation", AttachAllocationCommand{{7}, {1, 2}, 4096, 8192, 100, 50, 60}, 64});
  cases.push_back({"detach mmap", DetachMmapCommand{{7}, 4096, 8192}, 24});
  cases.push_back({"attach mmap", AttachMmapCommand{{7}, 4096, 8192, 16384}, 32});
  for (auto& c : cases) {
    auto bytes = encode(c.command);
    EXPECT_EQ(bytes.size(), c.size) << c.name;
    // The index is the command's position in the variant, so reordering the alternatives changes
    // the wire format. It is below 256 and written lowest byte first, so the first byte holds all
    // of it.
    EXPECT_EQ(bytes[0], c.command.index()) << c.name;
    wire::Decoder decoder(bytes);
    auto decoded = wire::WireTraits<TrackingCommandEnum>::decode(decoder);
    ASSERT_TRUE(decoded.has_value()) << c.name;
    // Comparing the bytes again covers every encoded field without needing equality on the
    // commands.
    EXPECT_EQ(encode(*decoded), bytes) << c.name;
  }
  EXPECT_EQ(encode(ResetCommand{}), (std::vector<std::uint8_t>{6, 0, 0, 0}));
  auto add = encode(AddAllocationCommand{{0x01020304}, {5, 6}, 7, 8});
  // The pid follows the index at bytes 4 to 7, lowest byte first: 0x01020304 becomes 4, 3, 2, 1.
  EXPECT_EQ(std::vector<std::uint8_t>(add.begin() + 4, add.begin() + 8), (std::vector<std::uint8_t>{4, 3, 2, 1}));
}

// Two of these commands carry a channel sender, which means nothing in another process. Encoding
// has to return an error that names the command.
TEST(TrackingCommandWire, ChannelCommandsCannotCrossAndUnknownIndexesAreRejected) {
  auto [snapshot_sender, snapshot_receiver] = support::bounded_channel<memtrack::MemorySnapshot>(1);
  auto [mem_sender, mem_receiver] = support::bounded_channel<AllocatedMemory>(1);
  std::vector<std::uint8_t> out;
  wire::Encoder encoder(out);
  auto dump = wire::encode_value(encoder, TrackingCommandEnum(SnapshotCommand{{}, snapshot_sender}));
  ASSERT_FALSE(dump.has_value());
  EXPECT_EQ(dump.error().outer(), "the enum variant TrackingCommandEnum::SnapshotCommand cannot be serialized");
  auto status = wire::encode_value(encoder, TrackingCommandEnum(GetCurrentAllocatedMemoryCommand{mem_sender}));
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().outer(),
            "the enum variant TrackingCommandEnum::GetCurrentAllocatedMemoryCommand cannot be serialized");
  // A child must never be able to release what another process holds.
  auto release = wire::encode_value(encoder, TrackingCommandEnum(ReleaseProcessCommand{{7}}));
  ASSERT_FALSE(release.has_value());
  EXPECT_EQ(release.error().outer(),
            "the enum variant TrackingCommandEnum::ReleaseProcessCommand cannot be serialized");
  // The eleven commands that can cross take indexes 0 to 10, so 11 is the first one refused.
  // Decoding must refuse them as well, because bytes can arrive that this encoder did not write.
  for (std::uint8_t index : {11, 12, 13, 200}) {
    std::vector<std::uint8_t> bytes{index, 0, 0, 0};
    wire::Decoder decoder(bytes);
    auto decoded = wire::WireTraits<TrackingCommandEnum>::decode(decoder);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_NE(decoded.error().chain().find("variant index 0 <= i < 11"), std::string::npos);
  }
}

class StateCommands : public ::testing::Test {
 protected:
  void run(TrackingCommandEnum c) { run_command(std::move(c), state); }
  TrackerState state;
};

// An allocation with an unknown fingerprint is dropped without an error, so the same command
// counts only when sent again after registration.
TEST_F(StateCommands, AllocationsNeedARegisteredFingerprint) {
  run(AddAllocationCommand{{1}, {10, 20}, 4096, 1000});
  EXPECT_EQ(state.tracker.get_current_allocated_bytes(), 0u);
  run(RegisterCallstackCommand{{10, 20}, stack({{1, 1}})});
  run(AddAllocationCommand{{1}, {10, 20}, 4096, 1000});
  run(AddMmapCommand{{1}, {10, 20}, 1 << 20, 8192});
  EXPECT_EQ(state.tracker.get_current_allocated_bytes(), 9192u);
  run(RemoveAllocationCommand{{1}, 4096});
  // Unmaps just the first half of the 8192-byte mapping. With the 1000-byte allocation gone too,
  // 9192 falls to 4096.
  run(RemoveMmapCommand{{1}, 1 << 20, 4096});
  EXPECT_EQ(state.tracker.get_current_allocated_bytes(), 4096u);
  // Another process's addresses are its own.
  run(RemoveAllocationCommand{{2}, 1 << 20});
  EXPECT_EQ(state.tracker.get_current_allocated_bytes(), 4096u);
}

// A resize comes as a detach at the old address followed by an attach that gives both the old and
// the new one.
TEST_F(StateCommands, ResizesFollowTheirBlocksAndAReleasedProcessLeavesNothing) {
  run(RegisterCallstackCommand{{10, 20}, stack({{1, 1}})});
  run(RegisterCallstackCommand{{30, 40}, stack({{2, 2}})});
  run(AddAllocationCommand{{1}, {10, 20}, 4096, 1000});
  run(DetachAllocationCommand{{1}, 4096});
  // Grown by a sample of 2000 bytes from another place, and moved.
  run(AttachAllocationCommand{{1}, {30, 40}, 4096, 1 << 20, 2000, 1000, 3000});
  EXPECT_EQ(state.tracker.get_current_allocated_bytes(), 3000u);
  run(AddMmapCommand{{2}, {10, 20}, 1 << 24, 8192});
  run(DetachMmapCommand{{2}, 1 << 24, 8192});
  run(AttachMmapCommand{{2}, 1 << 24, 1 << 25, 16384});
  // The mapping's new size replaces the old 8192 and is not added to it.
  EXPECT_EQ(state.tracker.get_current_allocated_bytes(), 3000u + 16384);
  run(ReleaseProcessCommand{{2}});
  EXPECT_EQ(state.tracker.get_current_allocated_bytes(), 3000u);
  // The block is freed at the address it moved to. The total reaches 0 only if the attach recorded
  // the move, while the peak keeps the earlier 19384.
  run(RemoveAllocationCommand{{1}, 1 << 20});
  EXPECT_EQ(state.tracker.get_current_allocated_bytes(), 0u);
  EXPECT_EQ(state.tracker.get_peak_allocated_bytes(), 3000u + 16384);
}

// A sender may register each fingerprint just once, so if a reset forgot them, later allocations
// would be dropped.
TEST_F(StateCommands, ResetKeepsFingerprintsAndFunctions) {
  run(RegisterFunctionCommand{memtrack::FunctionId(1), "a.py", "f"});
  run(RegisterCallstackCommand{{10, 20}, stack({{1, 1}})});
  run(AddAllocationCommand{{1}, {10, 20}, 4096, 1000});
  run(ResetCommand{});
  EXPECT_EQ(state.tracker.get_current_allocated_bytes(), 0u);
  run(AddAllocationCommand{{1}, {10, 20}, 8192, 500});
  EXPECT_EQ(state.tracker.get_current_allocated_bytes(), 500u);
  auto names = state.tracker.function_locations().get_function_and_filename(memtrack::FunctionId(1));
  EXPECT_EQ(names.first, "f");
  EXPECT_EQ(names.second, "a.py");
}

TEST_F(StateCommands, FingerprintRegisteredAgain) {
  run(RegisterCallstackCommand{{10, 20}, stack({{1, 1}})});
  run(RegisterCallstackCommand{{10, 20}, stack({{1, 1}})});  // same callstack: fine
  // The failure below is expected, so its report is silenced, and the previous hook is put back
  // afterwards for the other tests.
  auto previous = support::set_failure_hook([](const support::FailureInfo&) {});
  bool contained = support::contain([&] { run(RegisterCallstackCommand{{10, 20}, stack({{2, 2}})}); });
  support::set_failure_hook(previous);
  EXPECT_FALSE(contained) << "a fingerprint that changes its callstack is a broken invariant";
}

TEST_F(StateCommands, StatusAnswersPeakAndCurrent) {
  run(RegisterCallstackCommand{{1, 1}, stack({})});
  run(AddAllocationCommand{{1}, {1, 1}, 4096, 3000});
  run(AddAllocationCommand{{1}, {1, 1}, 8192, 2000});
  run(RemoveAllocationCommand{{1}, 4096});
  // The channel has room for one reply, so the command can answer on this same thread before
  // anyone receives.
  auto [sender, receiver] = support::bounded_channel<AllocatedMemory>(1);
  run(GetCurrentAllocatedMemoryCommand{sender});
  auto reply = receiver.try_recv();
  ASSERT_TRUE(reply.has_value());
  // The peak is 3000 + 2000, reached before the first block was removed.
  EXPECT_EQ(reply->peak_bytes, 5000u);
  EXPECT_EQ(reply->current_bytes, 2000u);
}

// The outer name is the variant's alternative and the inner one the struct. Quotes inside strings
// are escaped, and a command without fields prints its bare name.
TEST(TrackingCommandDebug, ReadableFieldByField) {
  EXPECT_EQ(debug_string(AddAllocationCommand{{12}, {1, 2}, 4096, 77}),
            "AddAllocationCommand(AddAllocationCommand { pid: 12, callstack_fingerprint: CallstackFingerprint { "
            "hash1: 1, hash2: 2 }, address: 4096, size: 77 })");
  EXPECT_EQ(debug_string(RegisterFunctionCommand{memtrack::FunctionId(3), "a\"b.py", "f"}),
            "RegisterFunctionCommand(RegisterFunctionCommand { id: FunctionId(3), filename: \"a\\\"b.py\", function: "
            "\"f\" })");
  EXPECT_EQ(debug_string(ResetCommand{}), "ResetCommand(ResetCommand)");
}

}  // namespace
}  // namespace quillbeam::state
