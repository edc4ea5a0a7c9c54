/*
 * Pins the byte layout of the wire format and checks that decoding reverses it or fails with a
 * fixed message. Record types list their members in wire_fields, and encode and decode follow that
 * list; variants put a four-byte index first, and strings, vectors and maps an eight-byte count.
 * The helper templates turn errors into test failures or comparable text, so the tests can work
 * from plain values and tables.
 */
#include "wire/wire_traits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quillbeam::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A failed encode is recorded as a test failure and yields no bytes, so callers always get a
// vector to compare.
template <class T>
Bytes encoded(const T& value) {
  auto out = encode(value);
  EXPECT_TRUE(out.has_value()) << out.error().chain();
  return out.value_or(Bytes{});
}

// Equality after the trip is judged by operator==, which is why the record types below default it.
template <class T>
void expect_round_trip(const T& value) {
  auto bytes = encoded(value);
  auto back = decode<T>(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().chain();
  EXPECT_EQ(*back, value);
}

// Encodes to 4 + 2 = 6 bytes, without the padding the struct usually has in memory. The order in
// wire_fields sets the order on the wire.
struct Pair32x16 {
  std::uint32_t a = 0;
  std::uint16_t b = 0;
  static constexpr auto wire_fields() { return std::tuple{&Pair32x16::a, &Pair32x16::b}; }
  bool operator==(const Pair32x16&) const = default;
};

struct Named {
  std::uint64_t id = 0;
  std::string name;
  std::optional<Pair32x16> extra;
  std::vector<std::uint16_t> lines;
  static constexpr auto wire_fields() {
    return std::tuple{&Named::id, &Named::name, &Named::extra, &Named::lines};
  }
  bool operator==(const Named&) const = default;
};

// An empty field list adds no bytes, so inside a variant only the index is written.
struct Marker {
  static constexpr auto wire_fields() { return std::tuple{}; }
  bool operator==(const Marker&) const = default;
};

// Has wire_unencodable in place of wire_fields; encoding fails with exactly this text. It must
// stay last in Command, because the decodable alternatives are counted from the front.
struct LocalOnly {
  static constexpr std::string_view wire_unencodable = "the enum variant Command::LocalOnly cannot be serialized";
  bool operator==(const LocalOnly&) const = default;
};

using Command = std::variant<Pair32x16, Named, Marker, LocalOnly>;

}  // namespace

// Decoding accepts indices 0 to 2, which leaves out LocalOnly at 3. The unnamed namespace is
// closed around this because a specialization has to stand in a namespace that encloses its
// primary template.
template <>
inline constexpr std::size_t wire_decodable_alternatives<Command> = 3;

namespace {

TEST(WireEncoding, ByteLayouts) {
  EXPECT_EQ(encoded(Pair32x16{1, 2}), (Bytes{1, 0, 0, 0, 2, 0}));
  EXPECT_EQ(encoded(std::string()), Bytes(8, 0));
  EXPECT_EQ(encoded(std::optional<std::uint32_t>()), Bytes{0});
  // Tag byte 1 for a present value, then 0x0102 with its low byte first.
  EXPECT_EQ(encoded(std::optional<std::uint16_t>(0x0102)), (Bytes{1, 2, 1}));
  EXPECT_EQ(encoded(true), Bytes{1});
  // In two's complement -2 is 0xfffe, so fe precedes ff.
  EXPECT_EQ(encoded(std::int16_t{-2}), (Bytes{0xfe, 0xff}));
  EXPECT_EQ(encoded(std::uint64_t{0x0102030405060708}), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
  // The IEEE 754 bits of 1.0 are 0x3ff0000000000000, written low byte first.
  EXPECT_EQ(encoded(1.0), (Bytes{0, 0, 0, 0, 0, 0, 0xf0, 0x3f}));
  EXPECT_EQ(encoded(std::string("ab")), (Bytes{2, 0, 0, 0, 0, 0, 0, 0, 'a', 'b'}));
  EXPECT_EQ(encoded(std::vector<std::uint16_t>{7}), (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 7, 0}));
  // Entries come out in the map's key order: key 1 precedes key 2 although it was listed second.
  EXPECT_EQ(encoded(std::map<std::uint8_t, bool>{{2, true}, {1, false}}),
            (Bytes{2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 1}));
  // A variant without fields is its index alone.
  EXPECT_EQ(encoded(Command(Marker{})), (Bytes{2, 0, 0, 0}));
  // Four bytes of index 0, then the six bytes of the record.
  EXPECT_EQ(encoded(Command(Pair32x16{1, 2})), (Bytes{0, 0, 0, 0, 1, 0, 0, 0, 2, 0}));
}

TEST(WireEncoding, RoundTrips) {
  expect_round_trip(Named{42, "héllo", Pair32x16{7, 9}, {1, 2, 3}});
  expect_round_trip(Named{0, "", std::nullopt, {}});
  expect_round_trip(Command(Named{1, "x", std::nullopt, {5}}));
  expect_round_trip(std::numeric_limits<std::int64_t>::min());
  expect_round_trip(std::vector<std::uint8_t>{0, 255, 7});
  expect_round_trip(std::tuple<std::uint8_t, std::string, bool>{3, "t", true});
  expect_round_trip(std::pair<std::uint32_t, double>{5, -2.5});
  expect_round_trip(std::map<std::string, std::vector<std::string>>{{"a", {"b", "c"}}, {"d", {}}});
}

TEST(WireEncoding, UnencodableVariantFailsWithItsOwnMessageAndWritesNothing) {
  std::vector<std::uint8_t> out{9};
  // The 9 already in the buffer must be all that is left, so not even the variant's index may
  // remain after the failure.
  auto result = encode_into(out, Command(LocalOnly{}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().outer(), "the enum variant Command::LocalOnly cannot be serialized");
  EXPECT_EQ(out, Bytes{9});
}

TEST(WireEncoding, AppendsToStrings) {
  std::string out = "hdr";
  ASSERT_TRUE(encode_into(out, Pair32x16{1, 2}).has_value());
  // The explicit length, 3 + 6 = 9, is needed because the literal contains zero bytes and would
  // otherwise end at the first one.
  EXPECT_EQ(out, std::string("hdr\x01\x00\x00\x00\x02\x00", 9));
}

TEST(WireDecoding, ReadsOnlyWhatTheValueNeeds) {
  Bytes input{1, 0, 0, 0, 2, 0, 0xaa, 0xbb};
  Decoder decoder{std::span<const std::uint8_t>(input)};
  auto value = decode_value<Pair32x16>(decoder);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, (Pair32x16{1, 2}));
  // The record takes 4 + 2 of the eight bytes; what follows is left for the next read and is no
  // error.
  EXPECT_EQ(decoder.position(), 6u);
  EXPECT_EQ(decoder.remaining(), 2u);
}

struct DecodeFailure {
  const char* name;
  Bytes input;
  std::string message;
};

// An input that decodes after all yields a marker text, so the comparison with the expected
// message fails visibly.
template <class T>
std::string decode_error(const Bytes& input) {
  auto result = decode<T>(input);
  return result ? std::string("<decoded>") : result.error().outer();
}

TEST(WireDecoding, Failures) {
  const std::string eof = "io error: failed to fill whole buffer";
  const DecodeFailure cases[] = {
      {"bool byte 2", {2}, "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"option tag 2", {2, 0}, "tag for enum is not valid"},
      {"bad utf8", {1, 0, 0, 0, 0, 0, 0, 0, 0xff}, "string is not valid utf8"},
      {"surrogate", {3, 0, 0, 0, 0, 0, 0, 0, 0xed, 0xa0, 0x80}, "string is not valid utf8"},
      {"overlong", {2, 0, 0, 0, 0, 0, 0, 0, 0xc0, 0x80}, "string is not valid utf8"},
      {"short string", {5, 0, 0, 0, 0, 0, 0, 0, 'a'}, eof},
      {"short count", {5, 0, 0}, eof},
      {"empty", {}, eof},
      {"variant past decodable", {3, 0, 0, 0}, "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"variant far out", {9, 0, 0, 0}, "invalid value: integer `9`, expected variant index 0 <= i < 3"},
      {"short record in variant", {0, 0, 0, 0, 1, 0, 0, 0, 2}, eof},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    // The start of the row's name picks the type to decode, with std::string as the fallback. A
    // new row for another type needs a matching prefix, or it is decoded as a string.
    if (std::string_view(c.name).starts_with("bool")) {
      got = decode_error<bool>(c.input);
    } else if (std::string_view(c.name).starts_with("option")) {
      got = decode_error<std::optional<std::uint8_t>>(c.input);
    } else if (std::string_view(c.name).starts_with("variant") || std::string_view(c.name).starts_with("short record")) {
      got = decode_error<Command>(c.input);
    } else {
      got = decode_error<std::string>(c.input);
    }
    EXPECT_EQ(got, c.message);
  }
}

TEST(WireDecoding, EndOfInputIsAnUnexpectedEofKind) {
  // Two of the four bytes are present. Callers can tell a short input by its kind, without
  // comparing message text.
  auto result = decode<std::uint32_t>(Bytes{1, 2});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::UnexpectedEof);
}

TEST(WireDecoding, HugeCountFromAPeerFailsCleanly) {
  // A count no input could back must not make us reserve memory for it.
  Bytes input{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x0f, 1, 0};
  // Read low byte first, the count is 0x0fffffffffffffff elements of eight bytes each, while only
  // two bytes follow it. The failure must be the ordinary end-of-input error, met at the first
  // element.
  auto result = decode<std::vector<std::uint64_t>>(input);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().outer(), "io error: failed to fill whole buffer");
}

TEST(WireStrings, OnlyWellFormedUtf8Decodes) {
  // A length-prefixed string whose one byte is a stray continuation byte.
  std::vector<std::uint8_t> bytes{1, 0, 0, 0, 0, 0, 0, 0, 0x80};
  auto decoded = decode<std::string>(bytes);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().outer(), "string is not valid utf8");
  // The prefix counts bytes, not characters: two for the first and four for the second make 6.
  EXPECT_EQ(decode<std::string>(encode(std::string("\u00e9\U0010FFFF")).value()).value(), "\u00e9\U0010FFFF");
}

}  // namespace
}  // namespace quillbeam::wire
