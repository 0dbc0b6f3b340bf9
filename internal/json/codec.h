#pragma once
// Conversion of values to and from JSON value trees.
//
// Supported: bool, integers (range-checked when read), float and double,
// std::string, Bytes (base64), std::vector, std::map and std::unordered_map
// with text or integer keys, std::optional (absent is null), raw values
// (ordered_json, nlohmann::json), described records (descriptor.h), and any
// type with a Codec specialization:
//
//   template <> struct vvz::json::Codec<Duration> {
//     static ordered_json Encode(const Duration& d);
//     // Called for null too; leave out untouched then to behave like the
//     // built-in types. Return state.TypeError(...) or state.Annotate(err)
//     // to name the field in the error.
//     static core::Error Decode(const ordered_json& j, Duration& out, DecodeState& state);
//     static bool IsEmpty(const Duration& d);           // optional; for OmitEmpty
//     static constexpr std::string_view name = "Duration";  // optional; for messages
//   };
//
// The specialization must be seen wherever the type is written or read, so
// declare it in the type's own header.

#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/json/descriptor.h"
#include "internal/json/state.h"

namespace vvz::json {

// Binary data, written as base64 text.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

template <class T>
struct Codec {};

template <class T>
concept HasCodec = requires(const T& value, T& out, const ordered_json& j, DecodeState& state) {
  { Codec<T>::Encode(value) } -> std::convertible_to<ordered_json>;
  { Codec<T>::Decode(j, out, state) } -> std::same_as<core::Error>;
};

namespace detail {

template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <class T>
inline constexpr bool kIsVector = false;
template <class T, class A>
inline constexpr bool kIsVector<std::vector<T, A>> = true;

template <class T>
inline constexpr bool kIsMap = false;
template <class K, class V, class C, class A>
inline constexpr bool kIsMap<std::map<K, V, C, A>> = true;
template <class K, class V, class H, class E, class A>
inline constexpr bool kIsMap<std::unordered_map<K, V, H, E, A>> = true;

template <class T>
inline constexpr bool kIsRaw = std::is_same_v<T, ordered_json> || std::is_same_v<T, nlohmann::json>;

// Character types are not numbers here; std::int8_t and std::uint8_t are.
template <class T>
inline constexpr bool kIsInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> && !std::is_same_v<T, wchar_t> &&
    !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>;

template <class K>
inline constexpr bool kIsMapKey = std::is_same_v<K, std::string> || kIsInteger<K>;

// The destination type's name in messages: int, uint64, float64, []string,
// map[string]int, or the record's name.
template <class T>
std::string TypeLabel() {
  if constexpr (HasCodec<T>) {
    if constexpr (requires { Codec<T>::name; }) {
      return std::string(Codec<T>::name);
    } else {
      return std::string(ShortTypeNameOf<T>());
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (kIsInteger<T>) {
    std::string base = std::is_signed_v<T> ? "int" : "uint";
    if constexpr (sizeof(T) == 4) return base;
    return base + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_floating_point_v<T>) {
    return sizeof(T) == 4 ? "float32" : "float64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return "[]uint8";
  } else if constexpr (kIsRaw<T>) {
    return "json.RawMessage";
  } else if constexpr (kIsOptional<T>) {
    return TypeLabel<typename T::value_type>();
  } else if constexpr (kIsVector<T>) {
    return "[]" + TypeLabel<typename T::value_type>();
  } else if constexpr (kIsMap<T>) {
    return "map[" + TypeLabel<typename T::key_type>() + "]" + TypeLabel<typename T::mapped_type>();
  } else if constexpr (Described<T>) {
    return std::string(RecordName<T>());
  } else {
    return std::string(ShortTypeNameOf<T>());
  }
}

}  // namespace detail
}  // namespace vvz::json
