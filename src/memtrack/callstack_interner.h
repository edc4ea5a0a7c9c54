// Gives every distinct callstack a small number, so allocation records carry four bytes
// instead of a callstack.
#pragma once

#include <cstdint>
#include <utility>

#include "memtrack/callstack.h"
#include "memtrack/callstack_id.h"
#include "support/failure.h"
#include "support/keyed_hash.h"

namespace quillbeam::memtrack {

class CallstackInterner {
 public:
  CallstackInterner() : callstack_to_id_(support::new_hashmap<Callstack, CallstackId>()) {}

  // The id of `callstack`, a new one (the next in sequence) when it was never seen; then
  // `on_new` runs, after the callstack is stored and before the id is returned.
  template <class C, class OnNew>
    requires std::same_as<std::remove_cvref_t<C>, Callstack>
  CallstackId get_or_insert_id(C&& callstack, OnNew&& on_new) {
    auto it = callstack_to_id_.find(callstack);
    if (it != callstack_to_id_.end()) return it->second;
    // Ids are 32 bits and never reused: running out means four billion distinct
    // callstacks, and going on would hand out an id that already has meaning.
    QB_ASSERT(next_id_ <= UINT32_MAX, "callstack id space exhausted after {} callstacks", next_id_);
    auto id = static_cast<CallstackId>(next_id_);
    callstack_to_id_.emplace(std::forward<C>(callstack), id);
    ++next_id_;
    on_new();
    return id;
  }

  // Every interned callstack by id. The pointers are valid until the next insertion.
  support::HashMap<CallstackId, const Callstack*> get_reverse_map() const {
    auto reverse = support::new_hashmap<CallstackId, const Callstack*>();
    reverse.reserve(callstack_to_id_.size());
    for (const auto& [callstack, id] : callstack_to_id_) reverse.emplace(id, &callstack);
    return reverse;
  }

  std::size_t size() const { return callstack_to_id_.size(); }

  // Every interned callstack with its id, in no particular order.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [callstack, id] : callstack_to_id_) f(callstack, id);
  }

 private:
  support::HashMap<Callstack, CallstackId> callstack_to_id_;
  std::uint64_t next_id_ = 0;
};

}  // namespace quillbeam::memtrack
