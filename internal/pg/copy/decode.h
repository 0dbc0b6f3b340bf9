#pragma once
// Decoding of PostgreSQL's COPY text format: one line into its fields, with
// the format's backslash escapes undone.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vvz::pg::copy {

// One decoded field: bytes, or no value for NULL (\N). An empty field is an
// empty string, not NULL.
using Field = std::optional<std::string>;

// Splits the line (trailing CR/LF removed) at tabs and decodes each piece.
std::vector<Field> ParseRow(std::string_view line);

// Decodes one field.
Field DecodeField(std::string_view field);

// Like DecodeField without copying a field that holds no backslash: the
// result then views `field` itself; otherwise it views `scratch`, which
// holds the decoded bytes until the next call with the same scratch.
std::optional<std::string_view> DecodeFieldView(std::string_view field, std::string& scratch);

}  // namespace vvz::pg::copy
