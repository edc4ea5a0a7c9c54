/*
 * Makes the service's random tokens and job ids and turns secrets into the forms that are stored
 * or compared, all through libsodium. An access secret goes through a slow salted hash; a download
 * key goes through a plain digest for lookup and through authenticated encryption for listing it
 * again. Sealing and opening derive their key with the same helper, so they must change together.
 * init_secrets has to run first, because it also fills the key that process_keyed_digest reads.
 */
#include "server/secrets.h"

#include <sodium.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace quillbeam::server {
namespace {

// Argon2id at libsodium's interactive limits: the secrets are 256 random bits, so the
// hash guards against a leaked store, not against guessable passwords, and a
// verification must stay cheap enough to serve requests.
constexpr unsigned long long kOpsLimit = crypto_pwhash_OPSLIMIT_INTERACTIVE;
constexpr std::size_t kMemLimit = crypto_pwhash_MEMLIMIT_INTERACTIVE;

// Serves as the hash key in seal_key, which ties the derived key to this one purpose. Any change
// to the text makes download keys sealed earlier impossible to open.
constexpr char kSealContext[] = "quillbeam-download-key-seal-v1";

// Drawn anew at each start, so digests made under it match only within one run and must not be
// stored.
unsigned char PROCESS_KEY[crypto_generichash_KEYBYTES];

std::array<unsigned char, crypto_secretbox_KEYBYTES> seal_key(std::string_view access_secret) {
  std::array<unsigned char, crypto_secretbox_KEYBYTES> key{};
  crypto_generichash(key.data(), key.size(), reinterpret_cast<const unsigned char*>(access_secret.data()),
                     access_secret.size(), reinterpret_cast<const unsigned char*>(kSealContext),
                     sizeof kSealContext - 1);
  return key;
}

}  // namespace

void init_secrets() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
  randombytes_buf(PROCESS_KEY, sizeof PROCESS_KEY);
}

std::string random_token(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  randombytes_buf(raw.data(), raw.size());
  // The length counts a terminating NUL: 32 bytes give 43 characters plus 1. The resize below cuts
  // it off.
  std::string text(sodium_base64_ENCODED_LEN(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(text.data(), text.size(), raw.data(), raw.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  text.resize(std::strlen(text.c_str()));
  sodium_memzero(raw.data(), raw.size());
  return text;
}

std::string random_uuid() {
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  // Byte 6 carries the version and byte 8 the variant: 0xff becomes 0x4f here, and 0xbf on the
  // next line.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

bool is_canonical_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::string hash_secret(std::string_view secret) {
  char out[crypto_pwhash_STRBYTES];
  // Each call draws a new salt, so hashing one secret twice gives different strings, and only
  // verify_secret can compare them.
  if (crypto_pwhash_str(out, secret.data(), secret.size(), kOpsLimit, kMemLimit) != 0) {
    throw std::runtime_error("out of memory while hashing a secret");
  }
  return out;
}

bool verify_secret(std::string_view stored_hash, std::string_view secret) {
  std::string stored(stored_hash);  // libsodium wants it NUL-terminated
  return crypto_pwhash_str_verify(stored.c_str(), secret.data(), secret.size()) == 0;
}

const std::string& decoy_secret_hash() {
  // Built once, at the cost of a slow hash on the first call, and never freed, so the reference
  // stays valid until the process ends.
  static const std::string& hash = *new std::string(hash_secret(random_token(32)));
  return hash;
}

std::array<std::uint8_t, 32> download_key_digest(std::string_view download_key) {
  std::array<std::uint8_t, 32> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(download_key.data()), download_key.size());
  return digest;
}

std::string seal_download_key(std::string_view download_key, std::string_view access_secret) {
  auto key = seal_key(access_secret);
  // Nonce, then MAC, then ciphertext: a 43-character key seals to 24 + 16 + 43 = 83 bytes.
  std::string out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + download_key.size(), '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  // One access secret gives the same sealing key for all its download keys, so each sealing needs
  // its own nonce.
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(download_key.data()),
                        download_key.size(), nonce, key.data());
  sodium_memzero(key.data(), key.size());
  return out;
}

std::optional<std::string> open_download_key(std::string_view sealed, std::string_view access_secret) {
  // Shorter input would make the unsigned subtraction below wrap to a huge size.
  if (sealed.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
  auto key = seal_key(access_secret);
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
  std::string out(sealed.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  int rc = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(out.data()), nonce + crypto_secretbox_NONCEBYTES,
                                      sealed.size() - crypto_secretbox_NONCEBYTES, nonce, key.data());
  sodium_memzero(key.data(), key.size());
  if (rc != 0) return std::nullopt;
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::array<std::uint8_t, 32> process_keyed_digest(std::string_view secret) {
  std::array<std::uint8_t, 32> digest{};
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
                     PROCESS_KEY, sizeof PROCESS_KEY);
  return digest;
}

}  // namespace quillbeam::server
