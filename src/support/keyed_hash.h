// Keyed hashing for every hash table of the profiler. The tables hold addresses and
// callstacks that the profiled program controls, so their hash is keyed: XXH3 with a
// secret derived from four 64-bit keys. With PYTHONHASHSEED set the keys repeat from run
// to run (and so does the tables' layout); otherwise every table draws its own keys.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include <boost/unordered/unordered_flat_map.hpp>

#include "support/failure.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace quillbeam::support {

using HashKeys = std::array<std::uint64_t, 4>;

// Reads a PYTHONHASHSEED value. Absent, "random", anything that is not a plain decimal
// unsigned 64-bit number, and numbers above 2^64 - 4 (where the fourth key s + 3 would
// wrap) all give no seed: a value we cannot use must not take profiling down.
inline std::optional<std::uint64_t> parse_hash_seed(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  std::uint64_t value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(*p - '0'), &value)) {
      return std::nullopt;
    }
  }
  if (value > UINT64_MAX - 3) return std::nullopt;
  return value;
}

// The process's hash seed, read from PYTHONHASHSEED once, on first use.
class LazyHashSeed {
 public:
  std::optional<std::uint64_t> get() const {
    // A trivially destructible static: safe while other threads run through exit. Its
    // initialisation is guarded, so every thread sees the same value.
    static const std::optional<std::uint64_t> seed = parse_hash_seed(std::getenv("PYTHONHASHSEED"));
    return seed;
  }
};
inline constexpr LazyHashSeed HASH_SEED{};

// The four keys a seed stands for: s, s + 1, s + 2, s + 3.
inline HashKeys keys_from_seed(std::uint64_t seed) {
  QB_ASSERT(seed <= UINT64_MAX - 3, "hash seed {} leaves no room for four keys", seed);
  return {seed, seed + 1, seed + 2, seed + 3};
}

// Fills `out` from the operating system's secure random source; `what` names the user
// in the failure message.
inline void fill_secure_random(void* out, std::size_t size, const char* what) {
  auto* bytes = static_cast<std::uint8_t*>(out);
  std::size_t filled = 0;
  while (filled < size) {
    ssize_t got = getrandom(bytes + filled, size - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      QB_PANIC("getrandom failed for {}: errno {}", what, errno);
    }
    filled += static_cast<std::size_t>(got);
  }
}

// Four keys from the operating system's secure random source.
inline HashKeys random_hash_keys() {
  HashKeys keys;
  fill_secure_random(keys.data(), sizeof keys, "hash keys");
  return keys;
}

// The bytes that identify a compound key. Types opt in with a free function
// `hash_append(HashInput&, const T&)` found by argument-dependent lookup; they feed their
// fields in order, so padding never leaks into the hash.
class HashInput {
 public:
  void append(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (heap_.empty() && used_ + size <= sizeof inline_) {
      std::memcpy(inline_ + used_, bytes, size);
      used_ += size;
      return;
    }
    // Past the inline buffer (long callstacks): continue on the heap.
    if (heap_.empty()) heap_.assign(inline_, inline_ + used_);
    heap_.insert(heap_.end(), bytes, bytes + size);
  }
  template <class I>
    requires std::is_integral_v<I>
  void append_int(I value) {
    append(&value, sizeof value);
  }
  const std::uint8_t* data() const { return heap_.empty() ? inline_ : heap_.data(); }
  std::size_t size() const { return heap_.empty() ? used_ : heap_.size(); }

 private:
  // Small keys hash without touching the allocator.
  std::uint8_t inline_[128];
  std::size_t used_ = 0;
  std::vector<std::uint8_t> heap_;
};

template <class T>
concept HashAppendable = requires(HashInput& input, const T& value) { hash_append(input, value); };

class KeyedHasher {
 public:
  // XXH3's output is already well mixed: the tables need not mix it again.
  using is_avalanching = void;

  // Random keys: what a table gets unless it asks for the process seed.
  KeyedHasher() : KeyedHasher(random_hash_keys()) {}
  explicit KeyedHasher(const HashKeys& keys) {
    auto secret = std::make_shared<Secret>();
    XXH_errorcode rc = XXH3_generateSecret(secret->data(), secret->size(), keys.data(), sizeof keys);
    QB_ASSERT(rc == XXH_OK, "XXH3_generateSecret failed");
    secret_ = std::move(secret);
  }

  std::uint64_t hash_bytes(const void* data, std::size_t size) const {
    return XXH3_64bits_withSecret(data, size, secret_->data(), secret_->size());
  }

  template <class K>
  std::size_t operator()(const K& key) const {
    if constexpr (std::is_integral_v<K> || std::is_enum_v<K>) {
      return hash_bytes(&key, sizeof key);
    } else if constexpr (std::is_convertible_v<const K&, std::string_view>) {
      std::string_view text = key;
      return hash_bytes(text.data(), text.size());
    } else if constexpr (!HashAppendable<K> && std::has_unique_object_representations_v<K>) {
      // Plain records without padding (two 64-bit hashes, say) hash as their bytes.
      return hash_bytes(&key, sizeof key);
    } else {
      static_assert(HashAppendable<K>, "key type needs hash_append(HashInput&, const K&)");
      HashInput input;
      hash_append(input, key);
      return hash_bytes(input.data(), input.size());
    }
  }

 private:
  using Secret = std::array<std::uint8_t, XXH3_SECRET_DEFAULT_SIZE>;
  // Shared: copies of a table's hasher are cheap and hash identically.
  std::shared_ptr<const Secret> secret_;
};

template <class K, class V>
using HashMap = boost::unordered_flat_map<K, V, KeyedHasher>;

// A map keyed with the process seed when there is one, else with random keys.
template <class K, class V>
HashMap<K, V> new_hashmap() {
  auto seed = HASH_SEED.get();
  return HashMap<K, V>(0, KeyedHasher(seed ? keys_from_seed(*seed) : random_hash_keys()));
}

// A map with keys of its own, for tables made on demand.
template <class K, class V>
HashMap<K, V> new_random_hashmap() {
  return HashMap<K, V>(0, KeyedHasher(random_hash_keys()));
}

}  // namespace quillbeam::support
