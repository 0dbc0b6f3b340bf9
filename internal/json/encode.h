/*
 * Builds an ordered_json tree from C++ values. EncodeValue picks the form by type at compile time
 * and hands records and maps to helpers that call it again for their members. Records keep the
 * order of their descriptor and maps are sorted by key text, so equal content gives the same
 * member order. Both helpers append straight to the object's storage.
 */
#pragma once
// Writing values as JSON value trees (see codec.h for the types).

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/json/base64.h"
#include "internal/json/codec.h"
#include "internal/json/text.h"

namespace vvz::json::detail {

// The member list of an object value, appended to without the key lookup
// ordered_json does; keys are known to be distinct.
inline auto& Members(ordered_json& object) {
  // The object type derives from its Container, a vector of pairs, and the cast reaches that
  // vector. get_ref throws on anything but an object, so callers start from
  // ordered_json::object().
  return static_cast<ordered_json::object_t::Container&>(object.get_ref<ordered_json::object_t&>());
}

// Decides what OmitEmpty and NullWhenEmpty act on. A type with a codec is judged by the codec
// alone, and counts as never empty if that has no IsEmpty.
template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (HasCodec<T>) {
    if constexpr (requires { Codec<T>::IsEmpty(v); }) {
      return Codec<T>::IsEmpty(v);
    } else {
      return false;
    }
  } else if constexpr (std::is_same_v<T, bool> || kIsInteger<T> || std::is_floating_point_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return v.data.empty();
  } else if constexpr (kIsRaw<T>) {
    return v.is_null() || v.is_discarded();
  } else if constexpr (kIsOptional<T>) {
    // Only presence counts: an optional holding 0 or empty text is not empty.
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, std::string> || kIsVector<T> || kIsMap<T>) {
    return v.empty();
  } else {
    return false;  // records are never empty
  }
}

// Narrower than IsEmptyValue: a raw null counts as absent, but an empty list or a zero does not.
template <class T>
bool IsAbsentValue(const T& v) {
  if constexpr (kIsOptional<T>) {
    return !v.has_value();
  } else if constexpr (kIsRaw<T>) {
    return v.is_null() || v.is_discarded();
  } else {
    return false;
  }
}

template <class K>
std::string MapKeyText(const K& key) {
  if constexpr (std::is_same_v<K, std::string>) {
    return key;
  } else {
    // The longest 64-bit integer text, -9223372036854775808, takes 20 characters. to_chars writes
    // no terminator, so the string is cut at end.
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, key).ptr;
    return std::string(buf, end);
  }
}

template <class T>
ordered_json EncodeValue(const T& v);

template <class T>
ordered_json EncodeRecord(const T& v) {
  ordered_json object = ordered_json::object();
  auto& members = Members(object);
  constexpr std::size_t kFields = FieldCount<T>();
  // FieldCount includes embedded fields, so this is an upper bound and appending never
  // reallocates.
  members.reserve(kFields);
  // Each path returns false because true would end the visit and drop the remaining fields.
  VisitFields<T>([&](const auto& field, auto get) {
    const auto& member = get(v);
    if (field.omit == Omit::Empty && IsEmptyValue(member)) return false;
    if (field.omit == Omit::Absent && IsAbsentValue(member)) return false;
    if (field.omit == Omit::Null && IsEmptyValue(member)) {
      members.emplace_back(std::string(field.key), nullptr);
      return false;
    }
    // An absent optional that was not left out above becomes null here.
    members.emplace_back(std::string(field.key), EncodeValue(member));
    return false;
  });
  return object;
}

template <class T>
ordered_json EncodeMap(const T& map) {
  using Key = typename T::key_type;
  static_assert(kIsMapKey<Key>, "map keys must be text or integers");
  ordered_json object = ordered_json::object();
  auto& members = Members(object);
  members.reserve(map.size());
  // Only a std::map with string keys and the default comparison may skip the sort; other
  // comparators, map types or integer keys can iterate in another order.
  if constexpr (std::is_same_v<T, std::map<Key, typename T::mapped_type>> && std::is_same_v<Key, std::string>) {
    // Already in byte order.
    for (const auto& [key, value] : map) members.emplace_back(key, EncodeValue(value));
  } else {
    // Holds pointers into the map so values are not copied for sorting; the map must stay
    // unchanged until the loop below ends.
    std::vector<std::pair<std::string, const typename T::mapped_type*>> sorted;
    sorted.reserve(map.size());
    for (const auto& [key, value] : map) sorted.emplace_back(MapKeyText(key), &value);
    // Integer keys are ordered as text too, so 2 and 10 are written as "10", "2".
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [key, value] : sorted) members.emplace_back(std::move(key), EncodeValue(*value));
  }
  return object;
}

template <class T>
ordered_json EncodeValue(const T& v) {
  if constexpr (HasCodec<T>) {
    return Codec<T>::Encode(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return v;
  } else if constexpr (kIsInteger<T>) {
    // Signedness is kept while widening, so the largest uint64_t, 18446744073709551615, stays
    // whole.
    if constexpr (std::is_signed_v<T>) {
      return static_cast<std::int64_t>(v);
    } else {
      return static_cast<std::uint64_t>(v);
    }
  } else if constexpr (std::is_same_v<T, float>) {
    // Widen through the shortest text of the float, so 0.1f writes as 0.1.
    char buf[32];
    auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    double wide = v;
    // Plain widening would give 0.10000000149011612 for 0.1f. Infinity and NaN skip the reparse
    // and keep the widened value.
    if (std::isfinite(v)) std::from_chars(buf, end, wide);
    return wide;
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<double>(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return EncodeBase64(v.data);
  } else if constexpr (kIsRaw<T>) {
    return CopyValue(v);
  } else if constexpr (kIsOptional<T>) {
    return v ? EncodeValue(*v) : ordered_json();
  } else if constexpr (kIsVector<T>) {
    ordered_json array = ordered_json::array();
    auto& items = array.get_ref<ordered_json::array_t&>();
    items.reserve(v.size());
    // A std::vector<bool> can yield a proxy instead of a bool; the cast makes EncodeValue see the
    // real item type.
    for (const auto& item : v) items.push_back(EncodeValue(static_cast<const typename T::value_type&>(item)));
    return array;
  } else if constexpr (kIsMap<T>) {
    return EncodeMap(v);
  } else if constexpr (Described<T>) {
    return EncodeRecord(v);
  } else {
    // The condition depends on T, so it fails only when an unsupported type is actually encoded.
    static_assert(kAlwaysFalse<T>, "no JSON form for this type: describe it or specialize json::Codec");
  }
}

}  // namespace vvz::json::detail
