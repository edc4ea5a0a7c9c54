/*
 * Seals a payload into authenticated chunks and opens them again. encrypt_v1 cuts the payload,
 * seals each piece under its own nonce and passes it to the sink; decrypt_v1 reads the sealed
 * chunks back, rebuilds the same nonces by counting, and writes the plaintext to an anonymous
 * temporary file. Chunk size, index and last flag are not stored in the stream, so both sides must
 * derive them identically or authentication fails. The file is returned only after the last chunk
 * has authenticated, so a caller never receives part of a payload.
 */
#include "archive/encryption.h"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>

#include "archive/combo_key.h"
#include "archive/file_io.h"

namespace quillbeam::archive {
namespace {

static_assert(crypto_aead_chacha20poly1305_ietf_NPUBBYTES == 12);
static_assert(crypto_aead_chacha20poly1305_ietf_KEYBYTES == kKeyBytes);
static_assert(crypto_aead_chacha20poly1305_ietf_ABYTES == kTagBytes);

using Nonce = std::array<unsigned char, crypto_aead_chacha20poly1305_ietf_NPUBBYTES>;

// Bytes 0 to 6 hold the prefix, 7 to 10 the index in big-endian order, 11 the last flag: index 258
// on a last chunk ends in 0, 0, 1, 2, 1. The index keeps nonces distinct within one stream; across
// streams only the combo key does, so a key must not seal two different payloads.
Nonce chunk_nonce(const DecodedComboKey& key, std::uint32_t index, bool last) {
  Nonce nonce{};
  std::copy(key.nonce_prefix.begin(), key.nonce_prefix.end(), nonce.begin());
  nonce[7] = static_cast<unsigned char>(index >> 24);
  nonce[8] = static_cast<unsigned char>(index >> 16);
  nonce[9] = static_cast<unsigned char>(index >> 8);
  nonce[10] = static_cast<unsigned char>(index);
  nonce[11] = last ? 1 : 0;
  return nonce;
}

Error other(std::string_view message) { return Error(ErrorKind::Other, std::string(message)); }

}  // namespace

Result<void> encrypt_v1(std::string_view combo_key, std::span<const unsigned char> payload, const ChunkSink& sink) {
  auto key = decode_combo_key(combo_key);
  if (!key) return support::fail(std::move(key.error()));
  // A stream with no chunk could never be opened again (the reader always expects a
  // last chunk), so refuse rather than write an archive nobody can read.
  if (payload.empty()) return support::fail(other("cannot encrypt an empty payload"));

  std::array<unsigned char, kSealedChunkBytes> sealed;
  std::uint32_t index = 0;
  for (std::size_t offset = 0; offset < payload.size(); offset += kChunkBytes) {
    std::size_t length = std::min(kChunkBytes, payload.size() - offset);
    // A payload of 2,500 bytes gives chunks of 1000, 1000 and 500. One of 2,000 bytes gives two
    // full chunks with the flag on the second, and no empty chunk follows.
    bool last = offset + length == payload.size();
    Nonce nonce = chunk_nonce(*key, index, last);
    unsigned long long sealed_length = 0;
    if (crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &sealed_length, payload.data() + offset, length,
                                                  nullptr, 0, nullptr, nonce.data(), key->key.data()) != 0) {
      return support::fail(other(kEncryptionFailure));
    }
    if (auto r = sink(std::span<const unsigned char>(sealed.data(), sealed_length)); !r) return r;
    if (last) break;
    // Four billion chunks is 4 TB of compressed report: beyond any archive we build.
    if (__builtin_add_overflow(index, 1u, &index)) return support::fail(other("payload too large to encrypt"));
  }
  return {};
}

Result<support::UniqueFd> decrypt_v1(std::string_view combo_key, int input_fd,
                                     const std::filesystem::path& scratch_directory) {
  auto output = anonymous_temp_file(scratch_directory);
  if (!output) return support::fail(std::move(output.error()));
  auto key = decode_combo_key(combo_key);
  if (!key) return support::fail(std::move(key.error()));

  struct stat st;
  if (::fstat(input_fd, &st) != 0) return support::fail(Error::from_errno(errno));
  off_t position = ::lseek(input_fd, 0, SEEK_CUR);
  if (position < 0) return support::fail(Error::from_errno(errno));
  // With nothing left to read, the first chunk counts as the last and has 0 bytes; it fails to
  // open because it lacks even a tag.
  std::uint64_t remaining = st.st_size > position ? static_cast<std::uint64_t>(st.st_size - position) : 0;

  std::array<unsigned char, kSealedChunkBytes> sealed;
  std::array<unsigned char, kChunkBytes> plain;
  std::uint32_t index = 0;
  for (;;) {
    sealed.fill(0);
    auto count = read_full(input_fd, sealed);
    if (!count) return support::fail(std::move(count.error()));
    // The min stops the count from wrapping around if the file has grown since fstat. Counting is
    // needed because a full last chunk gives no short read: 2,032 sealed bytes are two reads of
    // 1016, and only the zero remainder reveals the end.
    remaining -= std::min<std::uint64_t>(remaining, *count);
    // A short read also means the end, even if the file shrank under us since fstat.
    bool last = remaining == 0 || *count < sealed.size();
    Nonce nonce = chunk_nonce(*key, index, last);
    unsigned long long plain_length = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &plain_length, nullptr, sealed.data(),
                                                  last ? *count : sealed.size(), nullptr, 0, nonce.data(),
                                                  key->key.data()) != 0) {
      return support::fail(other(last ? kDecryptionFailureLastChunk : kDecryptionFailure));
    }
    if (auto r = write_all(output->get(), std::span<const unsigned char>(plain.data(), plain_length)); !r) {
      return support::fail(std::move(r.error()));
    }
    if (last) break;
    if (__builtin_add_overflow(index, 1u, &index)) return support::fail(other(kDecryptionFailure));
  }
  sodium_memzero(plain.data(), plain.size());
  if (::lseek(output->get(), 0, SEEK_SET) != 0) return support::fail(Error::from_errno(errno));
  return std::move(*output);
}

}  // namespace quillbeam::archive
