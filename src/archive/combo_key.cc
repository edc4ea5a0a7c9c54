/*
 * Makes, decodes and wipes the secret that seals an archive. generate_combo_key draws random bytes
 * for the key and the nonce prefix and spells them as one base64 text; decode_combo_key splits
 * such a text again, checking the alphabet, then the encoding, then the length. Both call
 * ensure_sodium before using libsodium and wipe their raw byte buffers before returning.
 */
#include "archive/combo_key.h"

#include <sodium.h>

#include <vector>

#include "support/failure.h"

namespace quillbeam::archive {

DecodedComboKey::~DecodedComboKey() {
  sodium_memzero(key.data(), key.size());
  sodium_memzero(nonce_prefix.data(), nonce_prefix.size());
}

void ensure_sodium() {
  // sodium_init is idempotent and thread-safe; 1 means it was already done.
  QB_ASSERT(sodium_init() >= 0, "libsodium failed to initialise");
}

std::string generate_combo_key() {
  ensure_sodium();
  std::array<unsigned char, kComboKeyBytes> secret;
  randombytes_buf(secret.data(), kKeyBytes);
  randombytes_buf(secret.data() + kKeyBytes, kNoncePrefixBytes);
  constexpr int variant = sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
  // The encoded length includes the terminating NUL that libsodium writes: 39 bytes need 52
  // characters plus one. The resize below drops that NUL.
  std::string text(sodium_base64_ENCODED_LEN(kComboKeyBytes, variant), '\0');
  sodium_bin2base64(text.data(), text.size(), secret.data(), secret.size(), variant);
  text.resize(kComboKeyTextLength);
  sodium_memzero(secret.data(), secret.size());
  return text;
}

namespace {

bool in_base64_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

Error invalid_base64(std::size_t offset) {
  return Error(ErrorKind::Other, fmt::format("Invalid base64 text (at offset {})", offset));
}

}  // namespace

Result<DecodedComboKey> decode_combo_key(std::string_view text) {
  ensure_sodium();
  // libsodium's decoder maps bytes above 0x7f to digits instead of refusing them, so
  // the alphabet is checked here first.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!in_base64_alphabet(text[i])) return support::fail(invalid_base64(i));
  }
  // Four characters carry three bytes, and the extra 3 cover a partial last group: 54 characters
  // decode to 40 bytes and get room for 42.
  std::vector<unsigned char> bytes(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  int rc = sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                             sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  // Given an end pointer, libsodium reports where it stopped instead of failing on leftover text,
  // so the position must be compared as well.
  if (rc != 0 || end != text.data() + text.size()) {
    sodium_memzero(bytes.data(), bytes.size());
    std::size_t offset = end != nullptr ? static_cast<std::size_t>(end - text.data()) : 0;
    return support::fail(invalid_base64(offset));
  }
  if (length < kComboKeyBytes) {
    sodium_memzero(bytes.data(), bytes.size());
    return support::fail(Error(ErrorKind::Other, "Key is too short"));
  }
  DecodedComboKey decoded;
  std::copy_n(bytes.begin(), kKeyBytes, decoded.key.begin());
  std::copy_n(bytes.begin() + kKeyBytes, kNoncePrefixBytes, decoded.nonce_prefix.begin());
  sodium_memzero(bytes.data(), bytes.size());
  return decoded;
}

}  // namespace quillbeam::archive
