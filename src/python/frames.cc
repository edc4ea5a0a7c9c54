#include "python/frames.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "intercept/allocation.h"
#include "python/callstacks.h"
#include "python/interpreter.h"
#include "state/function_ids.h"
#include "support/failure.h"
#include "support/log.h"
#include "support/profiling_broken.h"
#include "support/tracking_gate.h"
#include "support/util.h"

namespace quillbeam::python {

std::atomic<std::ptrdiff_t> PYCODE_INDEX{-1};

namespace detail {
constinit thread_local FrameSlot* CURRENT_FRAME [[gnu::tls_model("initial-exec")]] = nullptr;
constinit thread_local FrameDepth FRAME_DEPTH [[gnu::tls_model("initial-exec")]] = {};

FrameSlot& allocate_slot() {
  support::NoTracking guard;
  CURRENT_FRAME = new FrameSlot(nullptr);
  return *CURRENT_FRAME;
}
}  // namespace detail


namespace {
// Constant-initialised and never destroyed: no guard check on every frame.
constinit CurrentPythonFrames* FRAMES = nullptr;
constinit std::once_flag FRAMES_ONCE;
}  // namespace

CurrentPythonFrames& ALL_THREAD_FRAMES() {
  CurrentPythonFrames* frames = __atomic_load_n(&FRAMES, __ATOMIC_ACQUIRE);
  if (frames != nullptr) [[likely]] return *frames;
  std::call_once(FRAMES_ONCE, [] {
    support::NoTracking guard;
    __atomic_store_n(&FRAMES, new CurrentPythonFrames(), __ATOMIC_RELEASE);
  });
  return *FRAMES;
}

void CurrentPythonFrames::register_thread(FrameSlot& slot) {
  support::NoTracking guard;
  GlobalThreadId tid = support::current_thread_id();
  std::lock_guard lock(mutex_);
  for (auto& entry : entries_) {
    if (entry.first == tid) {
      entry.second = &slot;
      return;
    }
  }
  entries_.emplace_back(tid, &slot);
}

void CurrentPythonFrames::unregister_thread() {
  support::NoTracking guard;
  GlobalThreadId tid = support::current_thread_id();
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].first == tid) {
      // The last entry takes the removed one's place.
      entries_[i] = entries_.back();
      entries_.pop_back();
      return;
    }
  }
}

void CurrentPythonFrames::reset_after_fork_in_child() {
  FrameSlot* own = detail::CURRENT_FRAME;
  GlobalThreadId tid = support::current_thread_id();
  std::size_t kept = 0;
  for (auto& entry : entries_) {
    if (own != nullptr && entry.second == own) {
      entries_[kept++] = {tid, own};
      break;
    }
  }
  // The other threads' slots are left as they are: their memory is only leaked.
  entries_.resize(kept);
  mutex_.unlock();
}

namespace {
// Set once at start-up, before any walk reads it; at most this many are kept.
constexpr std::size_t kMaxPreexistingFrames = 64;
constinit std::pair<const void*, const void*> PREEXISTING_FRAMES[kMaxPreexistingFrames] = {};
constinit std::atomic<std::size_t> PREEXISTING_COUNT{0};

void record_preexisting_frames(const Interpreter& interpreter) {
  std::size_t n = 0;
  for (const void* frame = interpreter.current_thread_frame(); frame != nullptr && n < kMaxPreexistingFrames;
       frame = interpreter.frame_back(frame)) {
    if (void* code = interpreter.frame_code(frame)) PREEXISTING_FRAMES[n++] = {frame, code};
  }
  PREEXISTING_COUNT.store(n, std::memory_order_release);
}
}  // namespace

bool began_before_profiling(const void* frame, const void* code) {
  std::size_t n = PREEXISTING_COUNT.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n; ++i) {
    if (PREEXISTING_FRAMES[i].first == frame && PREEXISTING_FRAMES[i].second == code) return true;
  }
  return false;
}

const void* current_python_frame() {
  const Interpreter* interpreter = running_interpreter();
  if (interpreter != nullptr && interpreter->frames_from_thread_states) return interpreter->current_thread_frame();
  return get_current_frame();
}

namespace {
// 3.11+ walks this thread's frames at every sampled allocation, and a deep stack repeats
// the same functions at the same places: the line of a (code, position) pair is kept per
// thread, as finding it scans the code's location table. An entry also holds the function
// id it was found for, so a code object freed and another made at its address never
// inherits a line.
struct LineEntry {
  const void* code;
  std::uint64_t function;
  int position;
  int line;
};
constexpr std::size_t kLineEntries = 256;
constinit thread_local LineEntry LINE_CACHE[kLineEntries] [[gnu::tls_model("initial-exec")]] = {};

int line_of(const Interpreter& interpreter, void* code, std::uint64_t function, const void* frame) {
  int position = interpreter.frame_position(frame);
  auto slot = (reinterpret_cast<std::uintptr_t>(code) >> 4) ^ (static_cast<std::uintptr_t>(position) * 0x9E3779B1u);
  LineEntry& entry = LINE_CACHE[(slot ^ (slot >> 11)) % kLineEntries];
  if (entry.code == code && entry.function == function && entry.position == position) return entry.line;
  int line = interpreter.code_line(code, position);
  entry = LineEntry{code, function, position, line};
  return line;
}
}  // namespace

namespace {
// What the walk before met on this thread, outermost first, with the call site it
// made of each frame and the fingerprint of the stack up to there. A deep stack mostly
// stays as it was between two walks: the frames that are still there, at the same place,
// in the same code object of the same function, keep their call site and fingerprint,
// and only the rest is looked up and hashed again.
struct RememberedFrame {
  OwnFrame seen;
  memtrack::CallSiteId call;
  state::FingerprintChain chain;  // the sites up to here, without the leading unknown ones
  std::uint32_t leading_unknown = 0;
  bool reusable = false;  // an unknown function may be known next time
  bool settled = false;   // this frame and every one outside it are reusable
  // Up to 3.10: the same, but for the unknown frames at the outermost end (those from
  // before profiling); a walk that takes them on trust looks their ids up again.
  bool settled_but_leading = false;
};
// A deep stack is still read whole at every walk unless most of it can be taken on trust.
// On 3.11+ the anchor is the first frame of the chunk of frame memory the last walk ran in
// (see Interpreter::own_chunk_anchor): while this thread has unmapped nothing since, it
// has not returned, so the frames it was called from are those of the last walk, each
// stopped at the same call. Up to 3.10 it is the frame at the lowest level the stack came
// down to since (see detail::FrameDepth). The next walk then reads only the frames down
// to the anchor.
// On 3.11+ a walk is mostly made while the interpreter maps a new chunk for a call that
// does not fit the current one: the called frame then goes first into the new chunk, so
// returning from it unmaps the chunk. When the next walk finds that chunk still the
// current one and this thread has mapped and unmapped nothing since, the called frame is
// still there, and so are the frame that called it (the innermost of the last walk) and
// all below it: that frame serves as the anchor, one chunk further in than the chunk
// anchor, which would have the next walk read the last walk's chunk again.
// A walk that ends as a prefix of the one before leaves the deeper entries in place: a
// recursion that goes down the same way again finds them still matching. Entries beyond
// `depth` stay only while every entry before them is unchanged since they were made.
struct WalkMemory {
  std::vector<OwnFrame> scratch;  // this walk, innermost first
  std::vector<RememberedFrame> last;
  std::size_t depth = 0;  // of the last walk: last[0, depth) is its callstack
  std::optional<memtrack::Callstack> too_deep;  // the last walk, when it was not remembered
  const void* anchor = nullptr;
  std::size_t anchor_index = 0;  // in `last`
  std::uint64_t unmaps = 0;      // this thread's count at the last walk
  // 3.11+: the mapping the last walk was made for (null when it was made for none, or its
  // innermost frame cannot serve), and this thread's count of mappings then.
  const void* mapping = nullptr;
  std::uint64_t maps = 0;
  std::int64_t frame_depth = 0;  // up to 3.10: detail::FRAME_DEPTH's at the last walk
};
// Beyond this depth a walk is not remembered (the memory would outweigh the gain).
constexpr std::size_t kMaxRememberedFrames = std::size_t{1} << 16;
constinit thread_local WalkMemory* WALK_MEMORY [[gnu::tls_model("initial-exec")]] = nullptr;
constinit pthread_key_t WALK_MEMORY_KEY = 0;
constinit std::once_flag WALK_MEMORY_KEY_ONCE;

void forget_walks(void* memory) {
  support::NoTracking guard;
  delete static_cast<WalkMemory*>(memory);
}

WalkMemory& walk_memory() {
  if (WALK_MEMORY != nullptr) [[likely]] return *WALK_MEMORY;
  support::NoTracking guard;
  std::call_once(WALK_MEMORY_KEY_ONCE, [] { (void)::pthread_key_create(&WALK_MEMORY_KEY, &forget_walks); });
  WALK_MEMORY = new WalkMemory();
  // Freed when the thread ends.
  (void)::pthread_setspecific(WALK_MEMORY_KEY, WALK_MEMORY);
  return *WALK_MEMORY;
}

memtrack::CallSiteId own_call_site(const Interpreter& interpreter, const OwnFrame& frame, bool* known) {
  if (!interpreter.frames_from_thread_states) {
    // Up to 3.10 the evaluation function gave the code its id, in the code's extra slot;
    // a code object that has none yet may get it later.
    std::optional<memtrack::FunctionId> id = get_code_object_function_id(frame.code);
    *known = id.has_value();
    return {id.value_or(memtrack::FunctionId(UNKNOWN_FUNCTION_ID)),
            static_cast<std::uint16_t>(std::max(interpreter.frame_line(frame.frame), 0))};
  }
  std::uint64_t value = UNKNOWN_FUNCTION_ID;
  bool before = began_before_profiling(frame.frame, frame.code);
  if (!before) value = function_id_of_own_code(frame.code);
  int line = value != UNKNOWN_FUNCTION_ID ? line_of(interpreter, frame.code, value, frame.frame)
                                          : interpreter.frame_line(frame.frame);
  // A frame from before profiling stays unknown; another unknown one is asked again.
  *known = value != UNKNOWN_FUNCTION_ID || before;
  return {memtrack::FunctionId(value), static_cast<std::uint16_t>(std::max(line, 0))};
}

bool unknown(const memtrack::CallSiteId& call) { return call.function.as_u64() == UNKNOWN_FUNCTION_ID; }

// Up to 3.10, where no chunk of frame memory tells: the frame at the lowest level this
// thread's stack came down to since the last walk, when it never came down to nothing
// (the frames from before profiling, which the evaluation function does not count, may
// have moved on then). That frame may stand elsewhere in its code; those outside it
// stand as they were. Sets the index of the anchor in `memory.last`.
const void* depth_anchor(WalkMemory& memory) {
  const detail::FrameDepth& d = detail::FRAME_DEPTH;
  const std::int64_t popped = memory.frame_depth - d.low;
  if (d.low < 1 || popped < 0 || static_cast<std::uint64_t>(popped) >= memory.depth) return nullptr;
  const std::size_t index = memory.depth - 1 - static_cast<std::size_t>(popped);
  if (index > 0) {
    const RememberedFrame& outside = memory.last[index - 1];
    if (!outside.settled_but_leading) return nullptr;
    // Those still stand where they stood, but their code may have got its id since.
    for (std::size_t i = 0; i < outside.leading_unknown; ++i) {
      if (get_code_object_function_id(memory.last[i].seen.code)) return nullptr;
    }
  }
  memory.anchor_index = index;
  return memory.last[index].seen.frame;
}

// Up to 3.10: the callstack read whole, each frame's function id from its code's extra
// slot (the checking build holds every remembered walk to it).
memtrack::Callstack callstack_from_extra_slots(const Interpreter& interpreter, const void* frame) {
  std::vector<memtrack::CallSiteId> calls;
  std::size_t trailing_unknown = 0;
  for (; frame != nullptr; frame = interpreter.frame_back(frame)) {
    void* code = interpreter.frame_code(frame);
    if (code == nullptr) continue;  // a shim frame of the interpreter's own
    std::optional<memtrack::FunctionId> id = get_code_object_function_id(code);
    std::uint64_t value = id ? id->as_u64() : UNKNOWN_FUNCTION_ID;
    auto line = static_cast<std::uint16_t>(std::max(interpreter.frame_line(frame), 0));
    calls.emplace_back(memtrack::FunctionId(value), line);
    trailing_unknown = (value == UNKNOWN_FUNCTION_ID) ? trailing_unknown + 1 : 0;
  }
  // Frames that began before we were installed sit at the outermost end without ids.
  calls.resize(calls.size() - std::min(trailing_unknown, calls.size()));
  std::reverse(calls.begin(), calls.end());
  return memtrack::Callstack::from_vec(std::move(calls));
}
}  // namespace

bool walks_own_frames() {
  const Interpreter* interpreter = running_interpreter();
  return interpreter != nullptr && interpreter->collect_own_frames != nullptr;
}

state::CallstackFingerprint walk_own_callstack(const void* innermost) {
  const Interpreter& interpreter = *running_interpreter();
  WalkMemory& memory = walk_memory();
  memory.too_deep.reset();
  std::vector<RememberedFrame>& last = memory.last;
  const void* stop = nullptr;
  std::int64_t entered = 0;  // up to 3.10: the frames walked down to the anchor, with it
  if (interpreter.frames_from_thread_states) {
    const std::uint64_t unmaps = intercept::unmaps_by_this_thread();
    if (memory.unmaps == unmaps) {
      stop = memory.anchor;
      // The mapping this walk is made for, if any, is not the caller's yet.
      const std::uint64_t maps = intercept::maps_by_this_thread() - (intercept::mapping_being_reported() ? 1 : 0);
      if (memory.mapping != nullptr && memory.maps == maps && interpreter.own_chunk() == memory.mapping) {
        memory.anchor_index = memory.depth - 1;
        stop = last[memory.anchor_index].seen.frame;
      }
    }
    memory.unmaps = unmaps;
    memory.mapping = nullptr;
  } else {
    detail::FrameDepth& d = detail::FRAME_DEPTH;
    stop = depth_anchor(memory);
    entered = d.depth - d.low + 1;
    memory.frame_depth = d.depth;
    d.low = d.depth;
  }
  memory.anchor = nullptr;
  std::vector<OwnFrame>& seen = memory.scratch;
  bool stopped = false;
  auto collect = [&] {
    std::size_t count = interpreter.collect_own_frames(innermost, stop, seen.data(), seen.size(), &stopped);
    if (count > seen.size()) {
      seen.resize(count + count / 4 + 16);
      count = std::min(interpreter.collect_own_frames(innermost, stop, seen.data(), seen.size(), &stopped),
                       seen.size());
    }
    return count;
  };
  std::size_t walked = collect();
  if (stopped && !interpreter.frames_from_thread_states && static_cast<std::int64_t>(walked) != entered) {
    // The count went astray (frames entered by a way around the evaluation function):
    // nothing is taken on trust.
    stop = nullptr;
    walked = collect();
  }
  // The frames outside the anchor, outermost first, are last[0, trusted); the walked ones
  // follow, so frame i (outermost first) of this walk is seen[count - 1 - i] for i >= trusted.
  const std::size_t trusted = stopped ? memory.anchor_index : 0;
  const std::size_t count = trusted + walked;
  if (count > kMaxRememberedFrames) {
    std::vector<memtrack::CallSiteId> calls;
    calls.reserve(count);
    for (std::size_t i = 0; i < trusted; ++i) calls.push_back(last[i].call);
    for (std::size_t i = walked; i-- > 0;) {
      bool known = false;
      calls.push_back(own_call_site(interpreter, seen[i], &known));
    }
    last.clear();
    memory.depth = 0;
    auto leading = std::find_if(calls.begin(), calls.end(), [](const auto& call) { return !unknown(call); });
    calls.erase(calls.begin(), leading);
    memory.too_deep = memtrack::Callstack::from_vec(std::move(calls));
    return state::callstack_fingerprint(*memory.too_deep);
  }
  // The frames both walks share, from the outermost end, keep their entries. A frame met
  // again elsewhere in its code (the innermost one at the call that is being made, later
  // stopped after it) mostly keeps its call site: the entries after it then still stand on
  // an unchanged prefix, those that match are kept, and so are the deeper ones beyond
  // this walk.
  const std::size_t before = last.size();
  bool prefix_unchanged = true;
  if (count > before) last.resize(count);
  memory.depth = count;
  for (std::size_t i = trusted; i < count; ++i) {
    const OwnFrame& frame = seen[count - 1 - i];
    RememberedFrame& entry = last[i];
    if (prefix_unchanged && i < before && entry.reusable && entry.seen == frame) continue;
    const memtrack::CallSiteId old_call = entry.call;
    const bool old_reusable = entry.reusable;
    entry.seen = frame;
    entry.call = own_call_site(interpreter, frame, &entry.reusable);
    entry.settled = entry.reusable && (i == 0 || last[i - 1].settled);
    state::FingerprintChain chain = i > 0 ? last[i - 1].chain : state::FingerprintChain();
    std::uint32_t leading = i > 0 ? last[i - 1].leading_unknown : 0;
    // Frames that began before we were installed sit at the outermost end without ids:
    // they are no part of the callstack.
    if (leading == i && unknown(entry.call)) {
      ++leading;
    } else {
      chain.add(entry.call);
    }
    if (i < before &&
        (!(old_call == entry.call) || old_reusable != entry.reusable || leading != entry.leading_unknown)) {
      prefix_unchanged = false;
    }
    entry.chain = chain;
    entry.leading_unknown = leading;
    entry.settled_but_leading = (entry.reusable || leading > i) && (i == 0 || last[i - 1].settled_but_leading);
  }
  if (!prefix_unchanged) last.resize(count);
  // The next anchor is among the frames just walked, near the inner end (3.11+): the
  // innermost, when this walk is made for a mapping that may be a chunk for its call.
  if (interpreter.own_chunk != nullptr && count > 0 && (count == 1 || last[count - 2].settled)) {
    memory.mapping = intercept::mapping_being_reported();
    memory.maps = intercept::maps_by_this_thread();
  }
  if (const void* anchor = interpreter.own_chunk_anchor != nullptr ? interpreter.own_chunk_anchor() : nullptr) {
    // A walk that stopped at an anchor read little more than the current chunk, whose
    // first frame then lies near the outer end of what it read; a whole walk ran in the
    // current chunk only at its inner end.
    for (std::size_t n = 0; n < walked; ++n) {
      const std::size_t j = stopped ? walked - 1 - n : n;
      if (seen[j].frame != anchor) continue;
      const std::size_t index = count - 1 - j;
      if (index == 0 || last[index - 1].settled) {
        memory.anchor = anchor;
        memory.anchor_index = index;
      }
      break;
    }
  }
#if QUILLBEAM_CHECKING
  {
    // The checking build reads the whole chain as well: what the walk took on trust or
    // kept from before must be it.
    std::vector<OwnFrame> whole(count + 1);
    bool ignored = false;
    std::size_t full = interpreter.collect_own_frames(innermost, nullptr, whole.data(), whole.size(), &ignored);
    QB_CHECKING_ASSERT(full == count, "a walk counts {} frames where there are {}", count, full);
    for (std::size_t i = 0; i < count; ++i) {
      QB_CHECKING_ASSERT(last[i].seen == whole[count - 1 - i],
                         "a walk of {} frames ({} on trust) keeps frame {}, which changed", count, trusted, i);
    }
    if (!interpreter.frames_from_thread_states) {
      QB_CHECKING_ASSERT(walked_callstack() == callstack_from_extra_slots(interpreter, innermost),
                         "a walk of {} frames ({} on trust) differs from the whole chain's callstack", count, trusted);
    }
  }
#endif
  if (count == 0) return state::FingerprintChain().finish(0);
  return last[count - 1].chain.finish(count - last[count - 1].leading_unknown);
}

memtrack::Callstack walked_callstack() {
  WalkMemory& memory = walk_memory();
  if (memory.too_deep) return *memory.too_deep;
  const std::vector<RememberedFrame>& last = memory.last;
  std::size_t leading = memory.depth == 0 ? 0 : last[memory.depth - 1].leading_unknown;
  std::vector<memtrack::CallSiteId> calls;
  calls.reserve(memory.depth - leading);
  for (std::size_t i = leading; i < memory.depth; ++i) calls.push_back(last[i].call);
  return memtrack::Callstack::from_vec(std::move(calls));
}

memtrack::Callstack get_callstack(const void* frame) {
  const Interpreter* interpreter = running_interpreter();
  if (frame == nullptr || interpreter == nullptr) return memtrack::Callstack();
  if (walks_own_frames()) {
    walk_own_callstack(frame);
    return walked_callstack();
  }
  return callstack_from_extra_slots(*interpreter, frame);
}

void prepare_code_for_tracing(void* code) {
  // A containment boundary: no failure of ours reaches the program.
  try {
    if (support::PROFILING_BROKEN.is_broken()) return;
    support::contain([&] {
      support::NoTracking guard;
      set_code_object_function_id(guard, code);
    });
  } catch (...) {
  }
}

void startup_environment_check() {
  std::string message;
  if (select_running_interpreter(&message)) return;
  support::write_fd(2, message + "\n");
  std::exit(1);
}

void install_custom_eval_function() {
  const Interpreter* interpreter = running_interpreter();
  QB_ASSERT(interpreter != nullptr, "the interpreter's adapter is chosen before the evaluation function goes in");
  // The index is requested and tested before the evaluation function goes in, so a
  // refused index leaves the interpreter untouched.
  std::ptrdiff_t index = interpreter->request_code_index();
  PYCODE_INDEX.store(index, std::memory_order_relaxed);
  QB_ASSERT(index != -1, "Setting/getting code object function IDs failed, please file a bug.");
  void* test_code = interpreter->new_test_code();
  QB_ASSERT(test_code != nullptr, "Setting/getting code object function IDs failed, please file a bug.");
  memtrack::FunctionId set_id;
  {
    support::NoTracking guard;
    set_id = set_code_object_function_id(guard, test_code);
  }
  auto got = get_code_object_function_id(test_code);
  QB_ASSERT(got.has_value() && *got == set_id,
            "Setting/getting code object function IDs failed, please file a bug.");
  // The test code object is never released.
  if (interpreter->frames_from_thread_states) {
    interpreter->remember_arena_allocator();
    record_preexisting_frames(*interpreter);
  } else {
    interpreter->install_eval_function();
  }
}

}  // namespace quillbeam::python
