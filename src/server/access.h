// Who may do what, how often: the verified-credential cache and the per-key rate limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/store.h"

namespace quillbeam::server {

struct BasicCredentials {
  std::string access_key;
  std::string access_secret;
};

// The user name and password of an "Authorization: Basic ..." header; nothing when the
// header is absent or malformed.
std::optional<BasicCredentials> parse_basic_authorization(std::string_view header);

// Remembers, for a short while, that a secret matched a key's stored hash, so that a
// client sending many requests does not pay the slow hash for each. It keeps a keyed
// digest of the secret under a key of this process, never the secret, and an entry is
// only good for the very stored hash it was verified against.
class CredentialCache {
 public:
  using Clock = std::chrono::steady_clock;
  explicit CredentialCache(Clock::duration lifetime, std::size_t capacity = 10'000)
      : lifetime_(lifetime), capacity_(capacity) {}

  bool recalls(const KeyRecord& key, std::string_view secret);
  void remember(const KeyRecord& key, std::string_view secret);

 private:
  struct Entry {
    std::string secret_hash;
    Digest digest;
    Clock::time_point expires;
  };
  Clock::duration lifetime_;
  std::size_t capacity_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// A token bucket per key: `rate` requests a second on average, bursts of `burst`.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  // rate <= 0 lets everything through.
  RateLimiter(double rate, double burst) : rate_(rate), burst_(burst < 1 ? 1 : burst) {}

  // True when the request may go ahead; otherwise how long until it may goes to `wait`.
  bool admit(const std::string& key, Clock::time_point now, Clock::duration* wait = nullptr);

 private:
  struct Bucket {
    double tokens;
    Clock::time_point updated;
  };
  double rate_;
  double burst_;
  std::mutex mutex_;
  std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace quillbeam::server
