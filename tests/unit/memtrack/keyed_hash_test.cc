/*
 * Pins down how hash keys follow from a seed and which bytes of a key reach the hash. Hashers
 * built with keys_from_seed can be compared with one another, while two default-built ones must
 * differ. Compound keys are checked against hash_bytes over bytes written out by hand, so field
 * order, width and padding all count.
 */
#include "support/keyed_hash.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace quillbeam::support {
namespace {

TEST(HashSeed, ParsesOnlyUsableDecimalSeeds) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> seed;
  };
  const Case cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"random", std::nullopt},
      {"0", 0},
      {"42", 42},
      {"18446744073709551612", 18446744073709551612ull},  // s + 3 still fits
      {"18446744073709551613", std::nullopt},             // s + 3 would wrap
      {"18446744073709551616", std::nullopt},             // beyond 64 bits
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"12abc", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "<unset>");
    EXPECT_EQ(parse_hash_seed(c.text), c.seed);
  }
}

TEST(KeyedHasher, SameKeysHashAlikeAndDifferentKeysDiffer) {
  KeyedHasher a(keys_from_seed(7));
  KeyedHasher b(keys_from_seed(7));
  KeyedHasher c(keys_from_seed(8));
  std::uint64_t key = 0xdeadbeef;
  EXPECT_EQ(a(key), b(key));
  EXPECT_NE(a(key), c(key));
  EXPECT_EQ(a(std::string("main.py")), b(std::string("main.py")));
  EXPECT_NE(KeyedHasher()(key), KeyedHasher()(key));  // random keys per hasher
}

struct TwoWords {
  std::uint64_t a, b;
  bool operator==(const TwoWords&) const = default;
};

// Fields of 8 and 2 bytes usually leave padding at the end, so hash_append feeds them one by one
// instead of the object's raw bytes.
struct Appended {
  std::uint64_t a;
  std::uint16_t b;
};
void hash_append(HashInput& input, const Appended& v) {
  input.append_int(v.a);
  input.append_int(v.b);
}

TEST(KeyedHasher, CompoundKeysHashTheirFieldsOnly) {
  KeyedHasher h(keys_from_seed(3));
  // The literal spells the two fields in little-endian order. Its length is passed because it
  // contains zero bytes.
  EXPECT_EQ(h(TwoWords{1, 2}), h.hash_bytes("\x01\0\0\0\0\0\0\0\x02\0\0\0\0\0\0\0", 16));
  // Ten bytes, whatever the padding after the 16-bit field holds.
  Appended x{};
  // Puts 0xab into the padding before the fields are set; a hash over the raw object would pick it
  // up and miss the expected value.
  std::memset(static_cast<void*>(&x), 0xab, sizeof x);
  x.a = 5;
  x.b = 6;
  EXPECT_EQ(h(x), h.hash_bytes("\x05\0\0\0\0\0\0\0\x06\0", 10));
  // Long inputs spill from the inline buffer without changing the hash.
  HashInput input;
  // Reference copy of the same 40 * 8 = 320 bytes, kept in one plain string.
  std::string expected;
  for (std::uint64_t i = 0; i < 40; ++i) {
    input.append_int(i);
    expected.append(reinterpret_cast<const char*>(&i), sizeof i);
  }
  EXPECT_EQ(input.size(), expected.size());
  EXPECT_EQ(h.hash_bytes(input.data(), input.size()), h.hash_bytes(expected.data(), expected.size()));
}

TEST(KeyedHasher, SeedGivesConsecutiveKeys) {
  EXPECT_EQ(keys_from_seed(10), (HashKeys{10, 11, 12, 13}));
}

TEST(KeyedHasher, MapsWork) {
  auto map = new_hashmap<std::uint64_t, int>();
  for (std::uint64_t i = 0; i < 1000; ++i) map[i * 4096] = static_cast<int>(i);
  EXPECT_EQ(map.size(), 1000u);
  EXPECT_EQ(map.at(4096 * 999), 999);
}

}  // namespace
}  // namespace quillbeam::support
