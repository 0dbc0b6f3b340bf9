#pragma once
// Helpers that make message texts come out as the system writes them:
// Quote is the double-quoted form with escapes ("%q"), V the default text
// form of a value ("%v": [a b] for lists, map[k:v] for maps, <nil> for no
// error, true/false for booleans).

#include <fmt/format.h>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/core/error.h"

namespace vvz::core {

// Double-quoted with Go-compatible escapes: \a \b \f \n \r \t \v \\ \",
// other control bytes as \x00, invalid UTF-8 bytes as \x.., non-printable
// runes as \u.... / \U........
std::string Quote(std::string_view s);

namespace detail {
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <typename T>
struct IsSet : std::false_type {};
template <typename K, typename C, typename A>
struct IsSet<std::set<K, C, A>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <typename T>
std::string V(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, Error>) {
    return v.Text();
  } else if constexpr (detail::IsOptional<T>::value) {
    return v ? V(*v) : std::string("<nil>");
  } else if constexpr (detail::IsVector<T>::value || detail::IsSet<T>::value) {
    std::string out = "[";
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      out += V(e);
    }
    return out + "]";
  } else if constexpr (detail::IsMap<T>::value) {
    std::string out = "map[";
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += ' ';
      first = false;
      out += V(k);
      out += ':';
      out += V(e);
    }
    return out + "]";
  } else {
    return fmt::format("{}", v);
  }
}

}  // namespace vvz::core
