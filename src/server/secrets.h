// Credentials and capabilities of the report service. Every secret the service hands
// out is random, is shown once, and is kept only in a form that cannot be turned back
// into it by someone who reads the store.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillbeam::server {

// Must run once before anything below (libsodium's own initialisation).
void init_secrets();

// `bytes` random bytes from the system's secure source as URL-safe base64 without
// padding (fits a URL path segment and a Basic authentication field alike).
std::string random_token(std::size_t bytes);

// A new random job id in hyphenated lowercase UUID form (version 4).
std::string random_uuid();

// True when `text` is a UUID in hyphenated lowercase form.
bool is_canonical_uuid(std::string_view text);

// The slow hash a key's secret is stored as (Argon2id, libsodium's string format).
std::string hash_secret(std::string_view secret);

// Checks `secret` against a stored hash in time that does not depend on where they
// differ. Slow on purpose: see CredentialCache.
bool verify_secret(std::string_view stored_hash, std::string_view secret);

// A hash of the stored hash of some unknown key, so that a request naming a key that
// does not exist takes as long as one naming a key with a wrong secret.
const std::string& decoy_secret_hash();

// The lookup form of a download key: the store never holds the key itself.
std::array<std::uint8_t, 32> download_key_digest(std::string_view download_key);

// The download key sealed under a key derived from the access secret of the job's
// owner: the owner can list it again, a reader of the store cannot.
std::string seal_download_key(std::string_view download_key, std::string_view access_secret);
std::optional<std::string> open_download_key(std::string_view sealed, std::string_view access_secret);

// Equality in time that depends only on the lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

// A keyed digest of a presented secret under a key that lives only in this process,
// which the credential cache keeps instead of the secret.
std::array<std::uint8_t, 32> process_keyed_digest(std::string_view secret);

}  // namespace quillbeam::server
