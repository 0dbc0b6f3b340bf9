#pragma once
// Column values as the server sends them (text format) and their decoding
// into C++ values, and statement arguments ($1, $2, ...).

#include <charconv>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/time.h"

namespace vvz::pg::connect {

// One column of the current row: its text (or NULL) and its type's OID.
struct DBValue {
  std::string_view text;
  bool null = false;
  uint32_t type = 0;
};

// A type that reads itself from one column value: `core::Error Scan(const
// DBValue&)`. Such a type is always filled from one column as a whole.
template <class T>
concept Scannable = requires(T& t, const DBValue& v) {
  { t.Scan(v) } -> std::same_as<core::Error>;
};

// Customization point for types that are not Scannable and that one does
// not own: specialize with `static core::Error Decode(const DBValue&, T&)`.
template <class T>
struct ValueCodec;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

namespace detail {
core::Error DecodeString(const DBValue& v, std::string& out);
core::Error DecodeBool(const DBValue& v, bool& out);
core::Error DecodeInt(const DBValue& v, int64_t& out);
core::Error DecodeUint(const DBValue& v, uint64_t& out);
core::Error DecodeDouble(const DBValue& v, double& out);
core::Error DecodeTime(const DBValue& v, core::Time& out);
// The elements of a one-dimensional array literal ({a,"b c",NULL}).
core::Result<std::vector<std::optional<std::string>>> SplitArray(std::string_view text);
core::Error NullInto(std::string_view type);
}  // namespace detail

// Whether values of T can be decoded from one column.
template <class T>
constexpr bool kDecodable = [] {
  if constexpr (Scannable<T>) return true;
  else if constexpr (requires(const DBValue& v, T& t) { ValueCodec<T>::Decode(v, t); }) return true;
  else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_arithmetic_v<T> ||
                     std::is_same_v<T, core::Time>)
    return true;
  else if constexpr (IsOptional<T>::value) return kDecodable<typename T::value_type>;
  else if constexpr (IsVector<T>::value) return kDecodable<typename T::value_type>;
  else return false;
}();

// Decodes one column into out; the type's name goes into error texts.
template <class T>
core::Error Decode(const DBValue& v, T& out) {
  if constexpr (Scannable<T>) {
    return out.Scan(v);
  } else if constexpr (requires { ValueCodec<T>::Decode(v, out); }) {
    return ValueCodec<T>::Decode(v, out);
  } else if constexpr (IsOptional<T>::value) {
    if (v.null) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    if (auto err = Decode(v, inner)) return err;
    out = std::move(inner);
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return detail::DecodeString(v, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return detail::DecodeBool(v, out);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      int64_t n = 0;
      if (auto err = detail::DecodeInt(v, n)) return err;
      if (n < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          n > static_cast<int64_t>(std::numeric_limits<T>::max())) {
        return core::Errorf("value {} out of range for {}-bit integer", n, sizeof(T) * 8);
      }
      out = static_cast<T>(n);
    } else {
      uint64_t n = 0;
      if (auto err = detail::DecodeUint(v, n)) return err;
      if (n > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return core::Errorf("value {} out of range for unsigned {}-bit integer", n, sizeof(T) * 8);
      }
      out = static_cast<T>(n);
    }
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    double d = 0;
    if (auto err = detail::DecodeDouble(v, d)) return err;
    out = static_cast<T>(d);
    return {};
  } else if constexpr (std::is_same_v<T, core::Time>) {
    return detail::DecodeTime(v, out);
  } else if constexpr (IsVector<T>::value) {
    if (v.null) {
      out.clear();
      return {};
    }
    auto items = detail::SplitArray(v.text);
    if (!items) return items.error();
    out.clear();
    for (auto& item : *items) {
      typename T::value_type elem{};
      DBValue ev{item ? std::string_view(*item) : std::string_view(), !item.has_value(), 0};
      if (auto err = Decode(ev, elem)) return err;
      out.push_back(std::move(elem));
    }
    return {};
  } else {
    static_assert(kDecodable<T>, "no way to decode this type from a column");
    return {};
  }
}

// One statement argument in text form; no value is SQL NULL.
class Arg {
 public:
  Arg() = default;  // NULL
  Arg(std::nullptr_t) {}  // NOLINT: implicit
  Arg(const char* s) : text_(s ? std::optional<std::string>(s) : std::nullopt) {}  // NOLINT
  Arg(std::string s) : text_(std::move(s)) {}  // NOLINT
  Arg(std::string_view s) : text_(std::string(s)) {}  // NOLINT
  Arg(bool b) : text_(b ? "true" : "false") {}  // NOLINT
  template <class T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  Arg(T n) : text_(Number(n)) {}  // NOLINT
  template <class T>
  Arg(const std::optional<T>& o) {  // NOLINT
    if (o) *this = Arg(*o);
  }
  // A one-dimensional array literal of text elements.
  Arg(const std::vector<std::string>& items);  // NOLINT
  static Arg Null() { return Arg(); }

  bool IsNull() const { return !text_.has_value(); }
  const std::optional<std::string>& Text() const { return text_; }

 private:
  template <class T>
  static std::string Number(T n) {
    if constexpr (std::is_floating_point_v<T>) {
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof(buf), n);
      return std::string(buf, r.ptr);
    } else {
      return std::to_string(n);
    }
  }
  std::optional<std::string> text_;
};

using Args = std::vector<Arg>;

}  // namespace vvz::pg::connect
