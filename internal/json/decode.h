#pragma once
// Reading values from JSON value trees (see codec.h for the types).

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "internal/json/base64.h"
#include "internal/json/codec.h"
#include "internal/json/text.h"

namespace vvz::json::detail {

inline bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

inline void Keep(core::Error& first, core::Error err) {
  if (err && !first) first = std::move(err);
}

template <class K>
core::Error ParseMapKey(const std::string& text, K& key, const DecodeState& state) {
  if constexpr (std::is_same_v<K, std::string>) {
    key = text;
    return {};
  } else {
    std::string_view digits = text;
    if (std::is_signed_v<K> && digits.starts_with('+')) digits.remove_prefix(1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), key);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
      return state.TypeError("number " + text, TypeLabel<K>());
    }
    return {};
  }
}

template <class T>
core::Error DecodeValue(const ordered_json& j, T& out, DecodeState& state);

template <class T>
core::Error DecodeInteger(const ordered_json& j, T& out, DecodeState& state) {
  if (j.is_number_unsigned()) {
    auto v = j.get<std::uint64_t>();
    if (!std::in_range<T>(v)) return state.TypeError("number " + std::to_string(v), TypeLabel<T>());
    out = static_cast<T>(v);
  } else if (j.is_number_integer()) {
    auto v = j.get<std::int64_t>();
    if (!std::in_range<T>(v)) return state.TypeError("number " + std::to_string(v), TypeLabel<T>());
    out = static_cast<T>(v);
  } else if (j.is_number_float()) {
    return state.TypeError("number " + Dump(j), TypeLabel<T>());
  } else if (!j.is_null()) {
    return state.TypeError(j, TypeLabel<T>());
  }
  return {};
}

template <class T>
core::Error DecodeRecord(const ordered_json& j, T& out, DecodeState& state) {
  if (j.is_null()) return {};
  if (!j.is_object()) return state.TypeError(j, TypeLabel<T>());
  core::Error first;
  for (const auto& [key, value] : j.get_ref<const ordered_json::object_t&>()) {
    auto decode = [&](const auto& field, auto get) {
      DecodeState::Scope scope(state, field.key, RecordName<T>());
      Keep(first, DecodeValue(value, get(out), state));
      return true;
    };
    // An exact match wins over one that differs in letter case.
    bool found = VisitFields<T>([&](const auto& f, auto get) { return f.key == key && decode(f, get); });
    if (!found) {
      found = VisitFields<T>([&](const auto& f, auto get) { return EqualFoldAscii(f.key, key) && decode(f, get); });
    }
    if (!found && state.options().strict) Keep(first, core::Errorf("json: unknown field {}", Quote(key)));
  }
  return first;
}

template <class T>
core::Error DecodeMap(const ordered_json& j, T& out, DecodeState& state) {
  using Key = typename T::key_type;
  using Value = typename T::mapped_type;
  static_assert(kIsMapKey<Key>, "map keys must be text or integers");
  if (j.is_null()) {
    out.clear();
    return {};
  }
  if (!j.is_object()) return state.TypeError(j, TypeLabel<T>());
  core::Error first;
  for (const auto& [text, item] : j.get_ref<const ordered_json::object_t&>()) {
    DecodeState::Scope scope(state, text, {});
    Key key{};
    if (auto err = ParseMapKey(text, key, state)) {
      Keep(first, std::move(err));
      continue;
    }
    Value value{};
    Keep(first, DecodeValue(item, value, state));
    out.insert_or_assign(std::move(key), std::move(value));
  }
  return first;
}

template <class T>
core::Error DecodeVector(const ordered_json& j, T& out, DecodeState& state) {
  if (j.is_null()) {
    out.clear();
    return {};
  }
  if (!j.is_array()) return state.TypeError(j, TypeLabel<T>());
  const auto& items = j.get_ref<const ordered_json::array_t&>();
  T result;
  result.reserve(items.size());
  core::Error first;
  for (const auto& item : items) {
    typename T::value_type value{};
    Keep(first, DecodeValue(item, value, state));
    result.push_back(std::move(value));
  }
  out = std::move(result);
  return first;
}

// Null leaves scalars, text and records untouched, empties lists and maps,
// and makes an optional absent.
template <class T>
core::Error DecodeValue(const ordered_json& j, T& out, DecodeState& state) {
  if constexpr (HasCodec<T>) {
    return Codec<T>::Decode(j, out, state);
  } else if constexpr (kIsOptional<T>) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return DecodeValue(j, *out, state);
  } else if constexpr (kIsRaw<T>) {
    if constexpr (std::is_same_v<T, ordered_json>) {
      out = CopyValue(j);
    } else {
      out = CopyValue(j, std::type_identity<T>());
    }
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (j.is_boolean()) {
      out = j.get<bool>();
    } else if (!j.is_null()) {
      return state.TypeError(j, TypeLabel<T>());
    }
    return {};
  } else if constexpr (kIsInteger<T>) {
    return DecodeInteger(j, out, state);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (j.is_number()) {
      double v = j.get<double>();
      if (std::fabs(v) > std::numeric_limits<T>::max()) return state.TypeError("number " + Dump(j), TypeLabel<T>());
      out = static_cast<T>(v);
    } else if (!j.is_null()) {
      return state.TypeError(j, TypeLabel<T>());
    }
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (j.is_string()) {
      out = j.get_ref<const std::string&>();
    } else if (!j.is_null()) {
      return state.TypeError(j, TypeLabel<T>());
    }
    return {};
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (j.is_null()) {
      out.data.clear();
      return {};
    }
    if (!j.is_string()) return state.TypeError(j, TypeLabel<T>());
    auto data = DecodeBase64(j.get_ref<const std::string&>());
    if (!data) return state.Annotate(data.error());
    out.data = std::move(*data);
    return {};
  } else if constexpr (kIsVector<T>) {
    return DecodeVector(j, out, state);
  } else if constexpr (kIsMap<T>) {
    return DecodeMap(j, out, state);
  } else if constexpr (Described<T>) {
    return DecodeRecord(j, out, state);
  } else {
    static_assert(kAlwaysFalse<T>, "no JSON form for this type: describe it or specialize json::Codec");
  }
}

}  // namespace vvz::json::detail
