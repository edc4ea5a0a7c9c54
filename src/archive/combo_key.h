// The combo key: the per-job secret that opens a report archive, handed to the user as
// 52 characters of base64 (39 bytes: a 32-byte ChaCha20-Poly1305 key, then the 7-byte
// nonce prefix of the chunked encryption).
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "support/error.h"

namespace quillbeam::archive {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNoncePrefixBytes = 7;
inline constexpr std::size_t kComboKeyBytes = kKeyBytes + kNoncePrefixBytes;
inline constexpr std::size_t kComboKeyTextLength = 52;

// The decoded secret; wiped from memory when it goes away.
struct DecodedComboKey {
  std::array<unsigned char, kKeyBytes> key{};
  std::array<unsigned char, kNoncePrefixBytes> nonce_prefix{};

  DecodedComboKey() = default;
  DecodedComboKey(const DecodedComboKey&) = default;
  DecodedComboKey& operator=(const DecodedComboKey&) = default;
  ~DecodedComboKey();
};

// A fresh key from the operating system's secure random source, in text form.
std::string generate_combo_key();

// Accepts any base64 text (standard alphabet, no padding) of at least 39 bytes and uses
// the first 39. Errors never repeat the text, which is a secret.
Result<DecodedComboKey> decode_combo_key(std::string_view text);

// libsodium must be initialised once before its first use; safe to call from any thread.
void ensure_sodium();

}  // namespace quillbeam::archive
