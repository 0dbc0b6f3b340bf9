/*
 * Fills C++ values from a Source, which hands out kinds, scalars, members and items one after
 * another. DecodeValue picks a branch by type at compile time, and the record, map and vector
 * readers call it again for their children. A child that fails does not stop its container: the
 * first error is kept, the rest is still read, and the target may end up partly filled. This works
 * because a refused value is consumed too, so the Source stands at the next one.
 */
#pragma once
// Reading values from a Source: document text or a value tree (see codec.h
// for the types).

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "internal/json/base64.h"
#include "internal/json/codec.h"
#include "internal/json/source.h"
#include "internal/json/text.h"

namespace vvz::json::detail {

// Folds only A to Z, so "Port" equals "port" while bytes outside that range must match exactly.
// The length check comes first and keeps b[i] in range.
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

// Later errors are dropped, so a document with several mistakes reports the first one met.
inline void Keep(core::Error& first, core::Error err) {
  if (err && !first) first = std::move(err);
}

// A value of the wrong kind: it is passed over and named in the error.
inline core::Error WrongKind(Source& src, Kind kind, std::string_view type, const DecodeState& state) {
  // Without the skip, the enclosing loop would take this value for its next member or item.
  src.Skip();
  return state.TypeError(std::string(KindName(kind)), type);
}

template <class K>
core::Error ParseMapKey(const std::string& text, K& key, const DecodeState& state) {
  if constexpr (std::is_same_v<K, std::string>) {
    key = text;
    return {};
  } else {
    // from_chars takes no leading plus, so it is dropped for signed keys: "+5" reads as 5. An
    // unsigned key written that way is refused.
    std::string_view digits = text;
    if (std::is_signed_v<K> && digits.starts_with('+')) digits.remove_prefix(1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), key);
    // The whole text must be used: "12x" stops at the x and is refused, as is "300" for an 8-bit
    // key, which is out of range.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
      return state.TypeError("number " + text, TypeLabel<K>());
    }
    return {};
  }
}

template <class T>
core::Error DecodeValue(Source& src, T& out, DecodeState& state);

// Accepts only numbers the Source reports as Unsigned or Signed. On null or an error, out keeps
// its old value.
template <class T>
core::Error DecodeInteger(Source& src, T& out, DecodeState& state) {
  Kind kind = src.Peek();
  if (kind == Kind::Null) {
    src.Skip();
    return {};
  }
  if (kind != Kind::Number) return WrongKind(src, kind, TypeLabel<T>(), state);
  Number n = src.ReadNumber();
  if (n.type == Number::Type::Unsigned) {
    // in_range compares by value, so 300 for a uint8_t is refused here, and -1 for an unsigned
    // type in the signed branch, instead of wrapping.
    if (!std::in_range<T>(n.u)) return state.TypeError("number " + std::to_string(n.u), TypeLabel<T>());
    out = static_cast<T>(n.u);
  } else if (n.type == Number::Type::Signed) {
    if (!std::in_range<T>(n.i)) return state.TypeError("number " + std::to_string(n.i), TypeLabel<T>());
    out = static_cast<T>(n.i);
  } else {
    return state.TypeError("number " + n.Text(), TypeLabel<T>());
  }
  return {};
}

// Reads into the existing record: fields the document does not mention keep their values, and a
// repeated key is decoded again over the same field.
template <class T>
core::Error DecodeRecord(Source& src, T& out, DecodeState& state) {
  Kind kind = src.Peek();
  if (kind == Kind::Null) {
    src.Skip();
    return {};
  }
  if (kind != Kind::Object) return WrongKind(src, kind, TypeLabel<T>(), state);
  core::Error first;
  src.EnterObject();
  std::string_view key;
  while (src.NextMember(key)) {
    // Returns true even when the value failed to decode. The value is consumed by then, so trying
    // another field or skipping would eat the next part of the document.
    auto decode = [&](const auto& field, auto get) {
      DecodeState::Scope scope(state, field.key, RecordName<T>());
      Keep(first, DecodeValue(src, get(out), state));
      return true;
    };
    // An exact match wins over one that differs in letter case.
    bool found = VisitFields<T>([&](const auto& f, auto get) { return f.key == key && decode(f, get); });
    // The second pass runs only after the first found nothing. With fields "id" and "ID", the key
    // "ID" reaches the second one although "id" comes earlier.
    if (!found) {
      found = VisitFields<T>([&](const auto& f, auto get) { return EqualFoldAscii(f.key, key) && decode(f, get); });
    }
    if (!found) {
      // Strict mode notes the unknown key but still passes over its value, so the remaining
      // members are read.
      if (state.options().strict) Keep(first, core::Errorf("json: unknown field {}", Quote(key)));
      src.Skip();
    }
  }
  return first;
}

// Adds to the entries already in out; only null clears them. A value that fails to decode is still
// stored, as far as it was read, but a bad key stores nothing.
template <class T>
core::Error DecodeMap(Source& src, T& out, DecodeState& state) {
  using Key = typename T::key_type;
  using Value = typename T::mapped_type;
  static_assert(kIsMapKey<Key>, "map keys must be text or integers");
  Kind kind = src.Peek();
  if (kind == Kind::Null) {
    src.Skip();
    out.clear();
    return {};
  }
  if (kind != Kind::Object) return WrongKind(src, kind, TypeLabel<T>(), state);
  core::Error first;
  src.EnterObject();
  std::string_view member;
  while (src.NextMember(member)) {
    const std::string text(member);  // the path names it while its value is read
    DecodeState::Scope scope(state, text, {});
    Key key{};
    if (auto err = ParseMapKey(text, key, state)) {
      Keep(first, std::move(err));
      // The value behind a bad key is still unread and must be passed before NextMember can find
      // the next key.
      src.Skip();
      continue;
    }
    Value value{};
    Keep(first, DecodeValue(src, value, state));
    // The last duplicate wins: {"a":1,"a":2} leaves 2. Each value starts fresh, so nothing merges
    // with an earlier entry.
    out.insert_or_assign(std::move(key), std::move(value));
  }
  return first;
}

template <class T>
core::Error DecodeVector(Source& src, T& out, DecodeState& state) {
  Kind kind = src.Peek();
  if (kind == Kind::Null) {
    src.Skip();
    out.clear();
    return {};
  }
  if (kind != Kind::Array) return WrongKind(src, kind, TypeLabel<T>(), state);
  // Built apart and moved in at the end, so the list replaces the old content, even when an item
  // failed.
  T result;
  core::Error first;
  src.EnterArray();
  while (src.NextItem()) {
    // Value-initialized because null leaves a scalar untouched: [1,null,3] read as integers gives
    // 1, 0, 3.
    typename T::value_type value{};
    Keep(first, DecodeValue(src, value, state));
    result.push_back(std::move(value));
  }
  out = std::move(result);
  return first;
}

// Null leaves scalars, text and records untouched, empties lists and maps,
// and makes an optional absent.
template <class T>
core::Error DecodeValue(Source& src, T& out, DecodeState& state) {
  // Tested first, so a codec overrides the built-in forms. It also receives null and decides what
  // that means.
  if constexpr (HasCodec<T>) {
    ordered_json scratch;
    return Codec<T>::Decode(src.ReadTree(scratch), out, state);
  } else if constexpr (kIsOptional<T>) {
    // Null is caught before the inner type sees it, which lets an optional Duration be absent
    // although its codec refuses null.
    if (src.Peek() == Kind::Null) {
      src.Skip();
      out.reset();
      return {};
    }
    // A value already present is decoded into, so an optional record merges with what it held.
    if (!out) out.emplace();
    return DecodeValue(src, *out, state);
  } else if constexpr (kIsRaw<T>) {
    ordered_json scratch;
    const ordered_json& j = src.ReadTree(scratch);
    if constexpr (std::is_same_v<T, ordered_json>) {
      // Only a tree built in scratch may be moved from; otherwise j belongs to a tree owned
      // elsewhere and has to be copied.
      out = &j == &scratch ? std::move(scratch) : CopyValue(j);
    } else {
      out = CopyValue(j, std::type_identity<T>());
    }
    return {};
  } else if constexpr (kIsInteger<T>) {
    return DecodeInteger(src, out, state);
  } else if constexpr (kIsVector<T>) {
    return DecodeVector(src, out, state);
  } else if constexpr (kIsMap<T>) {
    return DecodeMap(src, out, state);
  } else if constexpr (Described<T>) {
    return DecodeRecord(src, out, state);
  } else {
    Kind kind = src.Peek();
    if (kind == Kind::Null) {
      src.Skip();
      // Bytes follow the rule for lists here: null empties them.
      if constexpr (std::is_same_v<T, Bytes>) out.data.clear();
      return {};
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (kind != Kind::Bool) return WrongKind(src, kind, TypeLabel<T>(), state);
      out = src.ReadBool();
      return {};
    } else if constexpr (std::is_floating_point_v<T>) {
      if (kind != Kind::Number) return WrongKind(src, kind, TypeLabel<T>(), state);
      Number n = src.ReadNumber();
      double v = n.AsDouble();
      // Checked before the cast, since converting an out-of-range double such as 1e39 to float is
      // undefined.
      if (std::fabs(v) > std::numeric_limits<T>::max()) return state.TypeError("number " + n.Text(), TypeLabel<T>());
      out = static_cast<T>(v);
      return {};
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (kind != Kind::String) return WrongKind(src, kind, TypeLabel<T>(), state);
      out = src.ReadString();
      return {};
    } else if constexpr (std::is_same_v<T, Bytes>) {
      if (kind != Kind::String) return WrongKind(src, kind, TypeLabel<T>(), state);
      auto data = DecodeBase64(src.ReadString());
      if (!data) return state.Annotate(data.error());
      out.data = std::move(*data);
      return {};
    } else {
      static_assert(kAlwaysFalse<T>, "no JSON form for this type: describe it or specialize json::Codec");
    }
  }
}

// The same over a value tree.
template <class T>
core::Error DecodeValue(const ordered_json& j, T& out, DecodeState& state) {
  Source src(j);
  return DecodeValue(src, out, state);
}

}  // namespace vvz::json::detail
