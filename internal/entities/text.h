#pragma once
// Text: a named text type of the documents (a state, a role, a group, a
// method). It behaves like the text it holds, compares with string
// literals and keeps the type apart from other texts.

#include <fmt/format.h>

#include <compare>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "internal/json/codec.h"
#include "internal/json/state.h"

namespace vvz::entities {

template <typename Tag>
class Text {
 public:
  Text() = default;
  Text(std::string s) : value_(std::move(s)) {}         // NOLINT: implicit on purpose
  Text(const char* s) : value_(s) {}                     // NOLINT
  Text(std::string_view s) : value_(s) {}               // NOLINT

  // The text itself.
  const std::string& String() const { return value_; }
  bool empty() const { return value_.empty(); }

  friend bool operator==(const Text&, const Text&) = default;
  friend std::strong_ordering operator<=>(const Text&, const Text&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Text& t) { return os << t.value_; }

 private:
  std::string value_;
};

}  // namespace vvz::entities

// Written and read as a JSON string.
template <typename Tag>
struct vvz::json::Codec<vvz::entities::Text<Tag>> {
  static constexpr std::string_view name = "string";
  static ordered_json Encode(const vvz::entities::Text<Tag>& t) { return t.String(); }
  static core::Error Decode(const ordered_json& j, vvz::entities::Text<Tag>& out, DecodeState& state) {
    if (j.is_null()) return {};
    if (!j.is_string()) return state.TypeError(j, name);
    out = vvz::entities::Text<Tag>(j.get_ref<const std::string&>());
    return {};
  }
  static bool IsEmpty(const vvz::entities::Text<Tag>& t) { return t.empty(); }
};

template <typename Tag>
struct fmt::formatter<vvz::entities::Text<Tag>> : fmt::formatter<std::string_view> {
  auto format(const vvz::entities::Text<Tag>& t, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.String(), ctx);
  }
};
