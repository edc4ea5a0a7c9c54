#include "archive/combo_key.h"

#include <gtest/gtest.h>

#include <set>

#include "archive_fixture.h"

namespace quillbeam::archive {
namespace {

TEST(ComboKey, GeneratedKeysAre52Base64CharactersOf39RandomBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string key = generate_combo_key();
    ASSERT_EQ(key.size(), kComboKeyTextLength);
    for (char c : key) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/') << key;
    ASSERT_TRUE(decode_combo_key(key).has_value());
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(ComboKey, DecodesKeyAndNoncePrefixInOrder) {
  auto decoded = decode_combo_key(testing::kKey);  // bytes 0, 1, ..., 38
  ASSERT_TRUE(decoded.has_value());
  for (unsigned i = 0; i < kKeyBytes; ++i) EXPECT_EQ(decoded->key[i], i);
  for (unsigned i = 0; i < kNoncePrefixBytes; ++i) EXPECT_EQ(decoded->nonce_prefix[i], kKeyBytes + i);
}

TEST(ComboKey, DecodingRejectsBadTextWithoutRepeatingIt) {
  struct Case {
    std::string text;
    std::string message;  // empty: the decoder's own message, which must not echo the key
  };
  const std::string key(testing::kKey);
  const Case cases[] = {
      {"", "Key is too short"},
      {"AAAA", "Key is too short"},
      {key.substr(0, 43), "Key is too short"},  // 32 bytes: a key but no nonce prefix
      {key.substr(0, 51), "Key is too short"},  // 38 bytes
      {key.substr(0, 50) + "!!", ""},
      {key + "==", ""},  // padding is not part of the alphabet we write
      {key + "\n", ""},
      {"A", ""},  // a lone character cannot be base64
      {"AA\xbb\xbc" + key.substr(4), ""},  // bytes outside the alphabet, even where a decoder might wave them through
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = decode_combo_key(c.text);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().kind(), ErrorKind::Other);
    if (!c.message.empty()) {
      EXPECT_EQ(decoded.error().outer(), c.message);
    } else {
      EXPECT_EQ(decoded.error().chain().find(key.substr(0, 20)), std::string::npos);
    }
  }
}

TEST(ComboKey, BytesBeyondTheFirst39AreIgnored) {
  // 42 bytes: the first 39 as in kKey, then three more.
  std::string longer = std::string(testing::kKey) + "Jygp";
  auto a = decode_combo_key(testing::kKey);
  auto b = decode_combo_key(longer);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value()) << b.error().chain();
  EXPECT_EQ(a->key, b->key);
  EXPECT_EQ(a->nonce_prefix, b->nonce_prefix);
}

}  // namespace
}  // namespace quillbeam::archive
