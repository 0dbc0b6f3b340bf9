#pragma once
// The default text form of a field value, as tables show it: texts as
// they are, numbers in decimal (floats in their shortest form, with an
// exponent when very large or small: 1e+06, 1.5e-07), booleans as
// true/false, lists as [a b], maps as map[k:v], absent optionals as
// <nil>, nested records as {a b}.

#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/float_text.h"
#include "internal/printer/record.h"

namespace vvz::printer {

namespace detail {
template <class T>
inline constexpr bool kIsVector = false;
template <class T, class A>
inline constexpr bool kIsVector<std::vector<T, A>> = true;
template <class T>
inline constexpr bool kIsMap = false;
template <class K, class V, class C, class A>
inline constexpr bool kIsMap<std::map<K, V, C, A>> = true;
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool kAlwaysFalse = false;
}  // namespace detail

template <class T>
std::string ValueText(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return std::string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_floating_point_v<T>) {
    return core::FormatFloat(static_cast<double>(v), 'g');
  } else if constexpr (std::is_integral_v<T>) {
    return fmt::format("{}", v);
  } else if constexpr (std::is_same_v<T, core::Error>) {
    return v ? v.Text() : std::string("<nil>");
  } else if constexpr (detail::kIsOptional<T>) {
    return v ? ValueText(*v) : std::string("<nil>");
  } else if constexpr (detail::kIsVector<T>) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ' ';
      out += ValueText(static_cast<const typename T::value_type&>(v[i]));
    }
    return out + "]";
  } else if constexpr (detail::kIsMap<T>) {
    std::string out = "map[";
    bool first = true;
    for (const auto& [key, value] : v) {
      if (!first) out += ' ';
      first = false;
      out += ValueText(key) + ":" + ValueText(value);
    }
    return out + "]";
  } else if constexpr (Record<T>) {
    std::string out = "{";
    bool first = true;
    ForEachField<T>([&](const auto& decl) {
      if (!first) out += ' ';
      first = false;
      out += ValueText(v.*decl.member);
    });
    return out + "}";
  } else if constexpr (fmt::is_formattable<T>::value) {
    return fmt::format("{}", v);
  } else {
    static_assert(detail::kAlwaysFalse<T>, "no text form for this field type");
  }
}

}  // namespace vvz::printer
