#pragma once
// Document text: parsing into a value tree and writing one out.

#include <string>
#include <string_view>
#include <type_traits>

#include "internal/json/state.h"

namespace vvz::json {

// Parses one JSON value (surrounding white space allowed, nothing else).
// Malformed text fails with a SyntaxError:
//   json: syntax error at offset 5: while parsing object key - ...
//   json: unexpected end of JSON input
core::Result<ordered_json> Parse(std::string_view text);
// Checks that text is one JSON value, with the errors Parse gives, without
// building anything.
core::Error Validate(std::string_view text);

// Writes a value: compact when indent is empty, otherwise one member per
// line indented by `indent` per level with "key": value. Object members in
// their stored order; <, > and & in strings as \u003c, \u003e and \u0026;
// invalid UTF-8 as \ufffd; numbers in their shortest exact form.
//
// NaN and infinities have no JSON form: TryDump fails with
// "json: unsupported value: NaN" (or +Inf, -Inf), Dump writes null.
core::Result<std::string> TryDump(const ordered_json& value, std::string_view indent = {});
std::string Dump(const ordered_json& value, std::string_view indent = {});

// Copies of a value tree made without recursion, so that a document nested
// as deep as Parse allows can be copied on any thread's stack.
ordered_json CopyValue(const ordered_json& value);
nlohmann::json CopyValue(const ordered_json& value, std::type_identity<nlohmann::json>);
ordered_json CopyValue(const nlohmann::json& value);

}  // namespace vvz::json
