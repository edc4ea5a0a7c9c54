/*
 * Checks that encryption cuts a payload into pieces of at most 1000 bytes, each sealed with its
 * position and a last-chunk flag in the nonce, and that decryption gives the payload back or
 * reports an error. encrypt_v1 hands sealed chunks to a callback, while decrypt_v1 reads a file
 * descriptor and returns something to read the plain text from. The chunk test also opens chunks
 * with libsodium directly, so a mistake shared by both directions would still show.
 */
#include "archive/encryption.h"

#include <sodium.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "archive/combo_key.h"
#include "archive_fixture.h"

namespace quillbeam::archive {
namespace {

using testing::bytes_of;
using testing::kKey;
using testing::kOtherKey;

std::string payload_of(std::size_t size) {
  std::string p(size, '\0');
  // The pattern repeats every 251 bytes (7, 138, 18, ...). Since 251 does not divide 1000,
  // neighbouring chunks differ, and chunks put together in the wrong order would not equal the
  // payload.
  for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<char>((i * 131 + 7) % 251);
  return p;
}

std::vector<std::string> sealed_chunks(std::string_view payload) {
  std::vector<std::string> chunks;
  auto r = encrypt_v1(kKey, bytes_of(payload), [&](std::span<const unsigned char> chunk) -> Result<void> {
    chunks.push_back(testing::text_of(chunk));
    return {};
  });
  // EXPECT rather than ASSERT, because a fatal gtest assertion needs a function that returns void.
  EXPECT_TRUE(r.has_value());
  return chunks;
}

// Opens one sealed chunk with a nonce built here, independently of the code under test.
std::optional<std::string> open_chunk(std::string_view sealed, std::uint32_t index, bool last) {
  auto key = decode_combo_key(kKey);
  unsigned char nonce[12];
  std::copy(key->nonce_prefix.begin(), key->nonce_prefix.end(), nonce);
  // The index follows the 7-byte prefix in big-endian order, so index 1 becomes 0, 0, 0, 1.
  // Storing into an unsigned char keeps the low eight bits of each shift.
  nonce[7] = index >> 24, nonce[8] = index >> 16, nonce[9] = index >> 8, nonce[10] = index;
  nonce[11] = last;
  // The buffer is larger than needed, since the plain text is 16 bytes shorter than the sealed
  // chunk. It is cut to the reported length n after decryption.
  std::string plain(sealed.size(), '\0');
  unsigned long long n = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &n, nullptr,
                                                reinterpret_cast<const unsigned char*>(sealed.data()),
                                                sealed.size(), nullptr, 0, nonce, key->key.data()) != 0) {
    return std::nullopt;
  }
  plain.resize(n);
  return plain;
}

Result<std::string> decrypt_text(std::string_view stream, std::string_view key = kKey) {
  support::UniqueFd in = testing::file_with(stream);
  auto out = decrypt_v1(key, in.get());
  // Passes the error on so that tests can compare its message and kind.
  if (!out) return support::fail(out.error());
  return testing::read_all(out->get());
}

TEST(Encryption, ChunksAreSealedWithIndexAndLastFlagInTheNonce) {
  struct Case {
    std::size_t payload;
    std::vector<std::size_t> sealed_sizes;
  };
  // A sealed chunk is its piece plus a 16-byte tag, so 1001 bytes give 1000 + 16 and 1 + 16. An
  // exact multiple such as 2000 ends with a full chunk flagged as last, and no empty chunk
  // follows.
  const Case cases[] = {
      {1, {17}},
      {999, {1015}},
      {1000, {1016}},
      {1001, {1016, 17}},
      {2000, {1016, 1016}},
      {2001, {1016, 1016, 17}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    std::string payload = payload_of(c.payload);
    auto chunks = sealed_chunks(payload);
    ASSERT_EQ(chunks.size(), c.sealed_sizes.size());
    std::string reassembled;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].size(), c.sealed_sizes[i]);
      bool last = i + 1 == chunks.size();
      // Only the flag differs from the nonce used below, so this failure proves that the flag is
      // authenticated. Without that, a stream cut at a chunk boundary could pass as complete.
      EXPECT_FALSE(open_chunk(chunks[i], i, !last).has_value()) << "flag must be " << last;
      auto plain = open_chunk(chunks[i], i, last);
      ASSERT_TRUE(plain.has_value());
      reassembled += *plain;
    }
    EXPECT_EQ(reassembled, payload);
    auto decrypted = decrypt_text(testing::seal_stream(payload));
    ASSERT_TRUE(decrypted.has_value()) << decrypted.error().chain();
    EXPECT_EQ(*decrypted, payload);
  }
}

TEST(Encryption, DecryptionStartsAtTheCurrentPosition) {
  std::string payload = payload_of(2500);
  support::UniqueFd in = testing::file_with("ZEB1" + testing::seal_stream(payload));
  // Moves just past the four bytes of magic. A decrypter that rewound the file would read them as
  // part of the first chunk and fail.
  ASSERT_EQ(::lseek(in.get(), 4, SEEK_SET), 4);
  auto out = decrypt_v1(kKey, in.get());
  ASSERT_TRUE(out.has_value()) << out.error().chain();
  EXPECT_EQ(testing::read_all(out->get()), payload);
}

TEST(Encryption, DamagedStreamsFailAuthentication) {
  std::string one = testing::seal_stream(payload_of(700));
  std::string three = testing::seal_stream(payload_of(2500));  // 1016 + 1016 + 516
  // Puts the second chunk before the first and leaves the 516-byte last chunk in place. Both moved
  // chunks are sealed as not last, so only their index is wrong.
  std::string swapped = three.substr(1016, 1016) + three.substr(0, 1016) + three.substr(2032);
  std::string flipped_first = three;
  flipped_first[10] ^= 1;
  std::string flipped_last = three;
  flipped_last.back() ^= 0x80;
  struct Case {
    const char* name;
    std::string stream;
    std::string_view key;
    std::string_view message;
  };
  // The message depends on whether the failing piece ends the stream. Cut at 2032, the second
  // chunk is whole but was sealed as not last, so it fails as the last chunk. With a chunk
  // appended, the third 1016-byte piece is the 516-byte chunk plus 500 foreign bytes and more data
  // follows, so the plain message is expected.
  const Case cases[] = {
      {"wrong key, one chunk", one, kOtherKey, kDecryptionFailureLastChunk},
      {"wrong key, several chunks", three, kOtherKey, kDecryptionFailure},
      {"cut at a chunk boundary", three.substr(0, 2032), kKey, kDecryptionFailureLastChunk},
      {"cut after the first chunk", three.substr(0, 1016), kKey, kDecryptionFailureLastChunk},
      {"cut inside the second chunk", three.substr(0, 1500), kKey, kDecryptionFailureLastChunk},
      {"cut inside the last chunk", three.substr(0, three.size() - 1), kKey, kDecryptionFailureLastChunk},
      {"empty", "", kKey, kDecryptionFailureLastChunk},
      {"first chunk damaged", flipped_first, kKey, kDecryptionFailure},
      {"last chunk damaged", flipped_last, kKey, kDecryptionFailureLastChunk},
      {"chunks swapped", swapped, kKey, kDecryptionFailure},
      {"chunk appended", three + three.substr(0, 1016), kKey, kDecryptionFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decrypt_text(c.stream, c.key);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().outer(), c.message);
    EXPECT_EQ(r.error().kind(), ErrorKind::Other);
  }
}

TEST(Encryption, KeyAndSinkErrorsEndEncryption) {
  std::string payload = payload_of(3000);
  int calls = 0;
  auto failing = encrypt_v1(kKey, bytes_of(payload), [&](std::span<const unsigned char>) -> Result<void> {
    ++calls;
    return support::fail(Error(ErrorKind::BrokenPipe, "disk gone"));
  });
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error().outer(), "disk gone");
  // The 3000 bytes would make three chunks, so a single call shows that the first sink error stops
  // the work.
  EXPECT_EQ(calls, 1);

  auto no_sink = [](std::span<const unsigned char>) -> Result<void> { return {}; };
  auto bad_key = encrypt_v1("AAAA", bytes_of(payload), no_sink);
  ASSERT_FALSE(bad_key.has_value());
  EXPECT_EQ(bad_key.error().outer(), "Key is too short");
  // An empty payload is refused even with a good key and a sink that accepts everything.
  EXPECT_FALSE(encrypt_v1(kKey, {}, no_sink).has_value());

  // The stream itself is valid, so the error below can only come from the key.
  support::UniqueFd in = testing::file_with(testing::seal_stream(payload));
  auto bad_decrypt_key = decrypt_v1("AAAA", in.get());
  ASSERT_FALSE(bad_decrypt_key.has_value());
  EXPECT_EQ(bad_decrypt_key.error().outer(), "Key is too short");
}

}  // namespace
}  // namespace quillbeam::archive
