// The binary value encoding of everything that crosses between processes of a profiled
// tree: fixed-width little-endian integers, 8-byte counts before strings, lists and maps,
// one marker byte for an optional value, a 4-byte index before a variant's fields, and
// records as the plain concatenation of their fields. No names, tags or padding.
//
// Each type states its layout once. A record lists its fields:
//
//   struct Sample {
//     std::uint32_t pid;
//     std::string name;
//     static constexpr auto wire_fields() { return std::tuple{&Sample::pid, &Sample::name}; }
//   };
//
// A type that must never cross (it holds a channel end, say) names its refusal instead:
//
//   static constexpr std::string_view wire_unencodable = "the enum variant ... cannot be serialized";
//
// Anything else specialises WireTraits<T> with
//   static Result<void> encode(Encoder&, const T&);
//   static Result<T> decode(Decoder&);
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "support/error.h"
#include "wire/decoder.h"
#include "wire/encoder.h"
#include "support/text.h"

// Evaluates a Result-returning expression and returns its error from the enclosing
// function; on success binds the value to `var`.
#define QB_WIRE_TRY(var, expr)                                        \
  auto var##_result = (expr);                                         \
  if (!var##_result) return std::unexpected(std::move(var##_result).error()); \
  auto var = std::move(*var##_result)

#define QB_WIRE_TRY_VOID(expr)                                        \
  do {                                                                \
    auto qb_wire_result_ = (expr);                                    \
    if (!qb_wire_result_) return std::unexpected(std::move(qb_wire_result_).error()); \
  } while (0)

namespace quillbeam::wire {

template <class T>
struct WireTraits;

template <class T>
concept WireRecord = requires { T::wire_fields(); };

template <class T>
concept WireUnencodable = requires {
  { T::wire_unencodable } -> std::convertible_to<std::string_view>;
};

// How many of a variant's alternatives may arrive over the wire: alternatives past this
// count exist only inside one process, and their indexes are rejected when decoding.
template <class V>
inline constexpr std::size_t wire_decodable_alternatives = std::variant_size_v<V>;

template <class T>
Result<void> encode_value(Encoder& encoder, const T& value) {
  return WireTraits<T>::encode(encoder, value);
}

template <class T>
Result<T> decode_value(Decoder& decoder) {
  return WireTraits<T>::decode(decoder);
}

// Appends the encoding of `value` to `out`. On failure `out` may hold a partial value.
template <class T>
Result<void> encode_into(std::vector<std::uint8_t>& out, const T& value) {
  Encoder encoder(out);
  return encode_value(encoder, value);
}

template <class T>
Result<void> encode_into(std::string& out, const T& value) {
  Encoder encoder(out);
  return encode_value(encoder, value);
}

template <class T>
Result<std::vector<std::uint8_t>> encode(const T& value) {
  std::vector<std::uint8_t> out;
  QB_WIRE_TRY_VOID(encode_into(out, value));
  return out;
}

// Decodes one value from the front of `input`; bytes after it are ignored.
template <class T>
Result<T> decode(std::span<const std::uint8_t> input) {
  Decoder decoder(input);
  return decode_value<T>(decoder);
}

template <class T>
Result<T> decode(std::string_view input) {
  Decoder decoder(input);
  return decode_value<T>(decoder);
}

// ---- scalars ----

template <std::integral I>
  requires(!std::same_as<I, bool>)
struct WireTraits<I> {
  static Result<void> encode(Encoder& e, I v) {
    e.put_int(v);
    return {};
  }
  static Result<I> decode(Decoder& d) { return d.take_int<I>(); }
};

template <>
struct WireTraits<bool> {
  static Result<void> encode(Encoder& e, bool v) {
    e.put_int<std::uint8_t>(v ? 1 : 0);
    return {};
  }
  static Result<bool> decode(Decoder& d) {
    QB_WIRE_TRY(byte, d.take_int<std::uint8_t>());
    if (byte > 1) return std::unexpected(invalid_bool_error(byte));
    return byte == 1;
  }
};

template <std::floating_point F>
  requires(sizeof(F) == 4 || sizeof(F) == 8)
struct WireTraits<F> {
  using Bits = std::conditional_t<sizeof(F) == 4, std::uint32_t, std::uint64_t>;
  static Result<void> encode(Encoder& e, F v) {
    e.put_int(std::bit_cast<Bits>(v));
    return {};
  }
  static Result<F> decode(Decoder& d) {
    QB_WIRE_TRY(bits, d.take_int<Bits>());
    return std::bit_cast<F>(bits);
  }
};

template <>
struct WireTraits<std::monostate> {
  static Result<void> encode(Encoder&, std::monostate) { return {}; }
  static Result<std::monostate> decode(Decoder&) { return std::monostate{}; }
};

// ---- strings and sequences ----

template <>
struct WireTraits<std::string> {
  static Result<void> encode(Encoder& e, const std::string& v) {
    e.put_len(v.size());
    e.put_bytes(v.data(), v.size());
    return {};
  }
  static Result<std::string> decode(Decoder& d) {
    QB_WIRE_TRY(length, d.take_len());
    QB_WIRE_TRY(bytes, d.take(length));
    std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!support::valid_utf8(text)) return std::unexpected(invalid_utf8_error());
    return text;
  }
};

template <class T>
struct WireTraits<std::vector<T>> {
  static Result<void> encode(Encoder& e, const std::vector<T>& v) {
    e.put_len(v.size());
    if constexpr (std::same_as<T, std::uint8_t>) {
      e.put_bytes(v.data(), v.size());
    } else {
      for (const T& item : v) QB_WIRE_TRY_VOID(encode_value(e, item));
    }
    return {};
  }
  static Result<std::vector<T>> decode(Decoder& d) {
    QB_WIRE_TRY(count, d.take_len());
    std::vector<T> out;
    if constexpr (std::same_as<T, std::uint8_t>) {
      QB_WIRE_TRY(bytes, d.take(count));
      out.assign(bytes.begin(), bytes.end());
    } else {
      // The count comes from another process: never reserve more than the input could hold.
      out.reserve(std::min(count, d.remaining()));
      for (std::size_t i = 0; i < count; ++i) {
        QB_WIRE_TRY(item, decode_value<T>(d));
        out.push_back(std::move(item));
      }
    }
    return out;
  }
};

template <class T, std::size_t N>
struct WireTraits<std::array<T, N>> {
  static Result<void> encode(Encoder& e, const std::array<T, N>& v) {
    for (const T& item : v) QB_WIRE_TRY_VOID(encode_value(e, item));
    return {};
  }
  static Result<std::array<T, N>> decode(Decoder& d) {
    std::array<T, N> out{};
    for (T& item : out) {
      QB_WIRE_TRY(value, decode_value<T>(d));
      item = std::move(value);
    }
    return out;
  }
};

template <class T, class Compare>
struct WireTraits<std::set<T, Compare>> {
  static Result<void> encode(Encoder& e, const std::set<T, Compare>& v) {
    e.put_len(v.size());
    for (const T& item : v) QB_WIRE_TRY_VOID(encode_value(e, item));
    return {};
  }
  static Result<std::set<T, Compare>> decode(Decoder& d) {
    QB_WIRE_TRY(count, d.take_len());
    std::set<T, Compare> out;
    for (std::size_t i = 0; i < count; ++i) {
      QB_WIRE_TRY(item, decode_value<T>(d));
      out.insert(std::move(item));
    }
    return out;
  }
};

template <class K, class V, class Compare>
struct WireTraits<std::map<K, V, Compare>> {
  static Result<void> encode(Encoder& e, const std::map<K, V, Compare>& v) {
    e.put_len(v.size());
    for (const auto& [key, value] : v) {
      QB_WIRE_TRY_VOID(encode_value(e, key));
      QB_WIRE_TRY_VOID(encode_value(e, value));
    }
    return {};
  }
  static Result<std::map<K, V, Compare>> decode(Decoder& d) {
    QB_WIRE_TRY(count, d.take_len());
    std::map<K, V, Compare> out;
    for (std::size_t i = 0; i < count; ++i) {
      QB_WIRE_TRY(key, decode_value<K>(d));
      QB_WIRE_TRY(value, decode_value<V>(d));
      out.insert_or_assign(std::move(key), std::move(value));
    }
    return out;
  }
};

template <class T>
struct WireTraits<std::optional<T>> {
  static Result<void> encode(Encoder& e, const std::optional<T>& v) {
    e.put_int<std::uint8_t>(v ? 1 : 0);
    if (v) return encode_value(e, *v);
    return {};
  }
  static Result<std::optional<T>> decode(Decoder& d) {
    QB_WIRE_TRY(tag, d.take_int<std::uint8_t>());
    if (tag == 0) return std::optional<T>();
    if (tag != 1) return std::unexpected(invalid_option_tag_error());
    QB_WIRE_TRY(value, decode_value<T>(d));
    return std::optional<T>(std::move(value));
  }
};

// ---- tuples and records ----

template <class... Ts>
struct WireTraits<std::tuple<Ts...>> {
  static Result<void> encode(Encoder& e, const std::tuple<Ts...>& v) {
    Result<void> result;
    std::apply([&](const auto&... items) { ((result = result ? encode_value(e, items) : result), ...); }, v);
    return result;
  }
  static Result<std::tuple<Ts...>> decode(Decoder& d) {
    std::tuple<Ts...> out;
    Result<void> result;
    std::apply(
        [&](auto&... items) {
          (([&] {
             if (!result) return;
             auto item = decode_value<std::remove_reference_t<decltype(items)>>(d);
             if (item) {
               items = std::move(*item);
             } else {
               result = std::unexpected(std::move(item).error());
             }
           }()),
           ...);
        },
        out);
    if (!result) return std::unexpected(std::move(result).error());
    return out;
  }
};

template <class A, class B>
struct WireTraits<std::pair<A, B>> {
  static Result<void> encode(Encoder& e, const std::pair<A, B>& v) {
    QB_WIRE_TRY_VOID(encode_value(e, v.first));
    return encode_value(e, v.second);
  }
  static Result<std::pair<A, B>> decode(Decoder& d) {
    QB_WIRE_TRY(first, decode_value<A>(d));
    QB_WIRE_TRY(second, decode_value<B>(d));
    return std::pair<A, B>(std::move(first), std::move(second));
  }
};

template <WireRecord T>
  requires(!WireUnencodable<T>)
struct WireTraits<T> {
  static Result<void> encode(Encoder& e, const T& v) {
    Result<void> result;
    std::apply([&](auto... member) { ((result = result ? encode_value(e, v.*member) : result), ...); },
               T::wire_fields());
    return result;
  }
  static Result<T> decode(Decoder& d) {
    T out{};
    Result<void> result;
    std::apply(
        [&](auto... member) {
          (([&] {
             if (!result) return;
             using Field = std::remove_cvref_t<decltype(out.*member)>;
             auto field = decode_value<Field>(d);
             if (field) {
               out.*member = std::move(*field);
             } else {
               result = std::unexpected(std::move(field).error());
             }
           }()),
           ...);
        },
        T::wire_fields());
    if (!result) return std::unexpected(std::move(result).error());
    return out;
  }
};

template <WireUnencodable T>
struct WireTraits<T> {
  static Result<void> encode(Encoder&, const T&) { return support::fail(std::string(T::wire_unencodable)); }
  // Never called: such types sit past wire_decodable_alternatives in their variant.
};

// ---- variants ----

template <class... Ts>
struct WireTraits<std::variant<Ts...>> {
  using V = std::variant<Ts...>;
  static constexpr std::size_t kDecodable = wire_decodable_alternatives<V>;
  static_assert(kDecodable <= sizeof...(Ts));

  static Result<void> encode(Encoder& e, const V& v) {
    return std::visit(
        [&](const auto& alternative) -> Result<void> {
          using A = std::remove_cvref_t<decltype(alternative)>;
          if constexpr (WireUnencodable<A>) {
            // Refuse before writing anything, so a caller's buffer keeps no stray index.
            return WireTraits<A>::encode(e, alternative);
          } else {
            e.put_int<std::uint32_t>(static_cast<std::uint32_t>(v.index()));
            return encode_value(e, alternative);
          }
        },
        v);
  }

  static Result<V> decode(Decoder& d) {
    QB_WIRE_TRY(index, d.take_int<std::uint32_t>());
    if (index >= kDecodable) return std::unexpected(invalid_variant_error(index, kDecodable));
    return decode_at(d, index, std::make_index_sequence<kDecodable>{});
  }

 private:
  template <std::size_t I>
  static Result<V> decode_one(Decoder& d) {
    using A = std::variant_alternative_t<I, V>;
    QB_WIRE_TRY(value, decode_value<A>(d));
    return V(std::in_place_index<I>, std::move(value));
  }
  template <std::size_t... Is>
  static Result<V> decode_at(Decoder& d, std::size_t index, std::index_sequence<Is...>) {
    using Fn = Result<V> (*)(Decoder&);
    static constexpr Fn kTable[] = {&decode_one<Is>...};
    return kTable[index](d);
  }
};

}  // namespace quillbeam::wire
