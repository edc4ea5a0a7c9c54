// Gives every distinct callstack a small number, so allocation records carry four bytes
// instead of a callstack.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "memtrack/callstack.h"
#include "memtrack/callstack_id.h"
#include "support/failure.h"
#include "support/keyed_hash.h"

namespace quillbeam::memtrack {

class CallstackInterner {
 public:
  CallstackInterner() : callstack_to_id_(0, KeyHash{keyed_hasher()}) {}

  // The id of `callstack`, a new one (the next in sequence) when it was never seen; then
  // `on_new` runs, after the callstack is stored and before the id is returned.
  template <class C, class OnNew>
    requires std::same_as<std::remove_cvref_t<C>, Callstack>
  CallstackId get_or_insert_id(C&& callstack, OnNew&& on_new) {
    auto it = callstack_to_id_.find(callstack);
    if (it != callstack_to_id_.end()) return it->second;
    // Ids are 32 bits and never reused: running out means four billion distinct
    // callstacks, and going on would hand out an id that already has meaning.
    QB_ASSERT(by_id_.size() <= UINT32_MAX, "callstack id space exhausted after {} callstacks", by_id_.size());
    auto id = static_cast<CallstackId>(by_id_.size());
    auto stored = std::make_shared<const Callstack>(std::forward<C>(callstack));
    by_id_.push_back(stored.get());
    callstack_to_id_.emplace(Key{std::move(stored)}, id);
    on_new();
    return id;
  }

  // The callstack with id `id` (one this interner handed out). The reference stays
  // valid, and the callstack unchanged, for the interner's life: a snapshot can be
  // copied out a piece at a time while new callstacks keep arriving.
  const Callstack& callstack(CallstackId id) const {
    QB_ASSERT(id < by_id_.size(), "callstack id {} was never handed out ({} are)", id, by_id_.size());
    return *by_id_[id];
  }

  // Every interned callstack by id.
  support::HashMap<CallstackId, const Callstack*> get_reverse_map() const {
    auto reverse = support::new_hashmap<CallstackId, const Callstack*>();
    reverse.reserve(by_id_.size());
    for (std::size_t id = 0; id < by_id_.size(); ++id) reverse.emplace(static_cast<CallstackId>(id), by_id_[id]);
    return reverse;
  }

  std::size_t size() const { return by_id_.size(); }

  // Every interned callstack with its id, in id order.
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t id = 0; id < by_id_.size(); ++id) f(*by_id_[id], static_cast<CallstackId>(id));
  }

 private:
  // Each callstack lives once, on the heap, where it never moves: the table rehashes
  // without touching it, and the id-ordered list points at it.
  struct Key {
    std::shared_ptr<const Callstack> callstack;
  };
  // Looks a plain callstack up without first storing it.
  struct KeyHash {
    using is_transparent = void;
    using is_avalanching = void;
    support::KeyedHasher hasher;
    std::size_t operator()(const Key& key) const { return hasher(*key.callstack); }
    std::size_t operator()(const Callstack& callstack) const { return hasher(callstack); }
  };
  struct KeyEqual {
    using is_transparent = void;
    static const Callstack& of(const Key& key) { return *key.callstack; }
    static const Callstack& of(const Callstack& callstack) { return callstack; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return of(a) == of(b);
    }
  };

  static support::KeyedHasher keyed_hasher() {
    auto seed = support::HASH_SEED.get();
    return support::KeyedHasher(seed ? support::keys_from_seed(*seed) : support::random_hash_keys());
  }

  boost::unordered_flat_map<Key, CallstackId, KeyHash, KeyEqual> callstack_to_id_;
  std::vector<const Callstack*> by_id_;
};

}  // namespace quillbeam::memtrack
