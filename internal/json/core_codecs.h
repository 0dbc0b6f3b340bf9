#pragma once
// JSON forms of the core value types: a Duration is its text ("1m30s"),
// a Time its RFC 3339 text with the fraction trimmed.

#include "internal/core/duration.h"
#include "internal/core/time.h"
#include "internal/json/codec.h"
#include "internal/json/state.h"
#include "internal/json/text.h"

namespace vvz::json {

template <>
struct Codec<core::Duration> {
  static constexpr std::string_view name = "Duration";
  static ordered_json Encode(const core::Duration& d) { return d.String(); }
  // Every double quote is stripped from both ends of the value's text and
  // the rest parsed, so a bare number is refused unless it is 0, and so is
  // null (an optional Duration takes null as absent).
  static core::Error Decode(const ordered_json& j, core::Duration& out, DecodeState& state) {
    std::string text = Dump(j);
    size_t from = 0, to = text.size();
    while (from < to && text[from] == '"') from++;
    while (to > from && text[to - 1] == '"') to--;
    auto parsed = core::Duration::Parse(std::string_view(text).substr(from, to - from));
    if (!parsed) return state.Annotate(parsed.error());
    out = *parsed;
    return {};
  }
  static bool IsEmpty(const core::Duration& d) { return d == core::Duration(); }
};

template <>
struct Codec<core::Time> {
  static constexpr std::string_view name = "Time";
  static ordered_json Encode(const core::Time& t) { return t.RFC3339Nano(); }
  // Only RFC 3339 text: null is refused (an optional Time takes it as
  // absent).
  static core::Error Decode(const ordered_json& j, core::Time& out, DecodeState& state) {
    if (!j.is_string()) return state.TypeError(j, "Time");
    auto parsed = core::Time::ParseRFC3339(j.get_ref<const std::string&>());
    if (!parsed) return state.Annotate(parsed.error());
    out = *parsed;
    return {};
  }
  // A zero time is still written, as stored documents expect.
  static bool IsEmpty(const core::Time&) { return false; }
};

}  // namespace vvz::json
