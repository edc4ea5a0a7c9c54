/*
 * Decides whether a request's credentials are well formed, already proven, and within their rate.
 * The parser turns a Basic header into a name and a secret. The cache then spares a proven pair
 * the slow hash, and the limiter counts requests per key string. Cache and limiter each lock their
 * own mutex, so several threads may share them.
 */
#include "server/access.h"

#include <sodium.h>

#include <cmath>

#include "server/secrets.h"

namespace quillbeam::server {
namespace {

// Keys that have not been seen for long enough have full buckets and are forgotten,
// so a flood of made-up key names cannot grow the table without bound.
constexpr std::size_t kPruneAbove = 50'000;

}  // namespace

std::optional<BasicCredentials> parse_basic_authorization(std::string_view header) {
  constexpr std::string_view kScheme = "basic ";
  // A header holding the bare scheme, or less, has no credentials to decode.
  if (header.size() <= kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(header[i])) != kScheme[i]) return std::nullopt;
  }
  std::string_view encoded = header.substr(kScheme.size());
  while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
  while (!encoded.empty() && encoded.back() == ' ') encoded.remove_suffix(1);
  if (encoded.empty() || encoded.size() > 4096) return std::nullopt;
  // Base64 text decodes to fewer bytes than it has characters, so this size is enough.
  std::string decoded(encoded.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), encoded.data(),
                        encoded.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  decoded.resize(length);
  // The first colon splits, so "ab:c:d" gives "ab" and "c:d". An empty name is refused, an empty
  // secret is not.
  auto colon = decoded.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  BasicCredentials out{decoded.substr(0, colon), decoded.substr(colon + 1)};
  sodium_memzero(decoded.data(), decoded.size());
  return out;
}

bool CredentialCache::recalls(const KeyRecord& key, std::string_view secret) {
  Digest digest = process_keyed_digest(secret);
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key.access_key);
  if (it == entries_.end()) return false;
  // A changed stored hash voids the entry before its lifetime ends.
  if (it->second.expires <= Clock::now() || it->second.secret_hash != key.secret_hash) {
    entries_.erase(it);
    return false;
  }
  // Compares in constant time, so timing does not show how many bytes matched.
  return sodium_memcmp(digest.data(), it->second.digest.data(), digest.size()) == 0;
}

void CredentialCache::remember(const KeyRecord& key, std::string_view secret) {
  Digest digest = process_keyed_digest(secret);
  auto now = Clock::now();
  std::lock_guard lock(mutex_);
  // Clearing everything costs only fresh verifications.
  if (entries_.size() >= capacity_) {
    std::erase_if(entries_, [&](const auto& e) { return e.second.expires <= now; });
    if (entries_.size() >= capacity_) entries_.clear();
  }
  entries_[key.access_key] = Entry{key.secret_hash, digest, now + lifetime_};
}

bool RateLimiter::admit(const std::string& key, Clock::time_point now, Clock::duration* wait) {
  if (rate_ <= 0) return true;
  std::lock_guard lock(mutex_);
  if (buckets_.size() > kPruneAbove) {
    // A new bucket starts at burst_, so dropping one that would be full by now changes no answer.
    std::erase_if(buckets_, [&](const auto& b) {
      return b.second.tokens + std::chrono::duration<double>(now - b.second.updated).count() * rate_ >= burst_;
    });
  }
  auto [it, fresh] = buckets_.try_emplace(key, Bucket{burst_, now});
  Bucket& b = it->second;
  if (!fresh) {
    double elapsed = std::chrono::duration<double>(now - b.updated).count();
    // With rate 2 and burst 5, 1 token becomes 4 after 1.5 s, and 5 after 10 s.
    if (elapsed > 0) b.tokens = std::min(burst_, b.tokens + elapsed * rate_);
    b.updated = now;
  }
  if (b.tokens >= 1) {
    b.tokens -= 1;
    return true;
  }
  // With 0.25 tokens at rate 0.5, the wait is 0.75 / 0.5 = 1.5 s.
  if (wait != nullptr) {
    *wait = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>((1 - b.tokens) / rate_));
  }
  return false;
}

}  // namespace quillbeam::server
