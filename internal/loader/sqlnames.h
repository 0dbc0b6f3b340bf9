#pragma once
// Names the user types (a table, a list of columns) turned into the form
// that reaches SQL: quoted identifiers, never the typed text itself.

#include <string>
#include <string_view>
#include <vector>

namespace vvz::loader {

// An identifier quoted as needed: also when it reads as a key word.
std::string QuoteIdentifier(const std::string& name);

// One identifier as the user typed it, resolved as the server would read
// it: a quoted name keeps its text ("My""Col" is My"Col), an unquoted one
// is folded to lower case; returned quoted as needed.
std::string QuoteTypedIdentifier(std::string_view typed);

// The items of a field list, each possibly holding several names
// separated by commas (outside double quotes), as one quoted,
// comma-separated list.
std::string QuoteFieldList(const std::vector<std::string>& items);

// A text as the body of a standard string literal: each quote doubled.
std::string LiteralBody(const std::string& text);

}  // namespace vvz::loader
