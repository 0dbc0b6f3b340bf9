#pragma once
// SQL key words: a column name that is one must be written in double quotes.

#include <string_view>

namespace vvz::pg::copy {

// Whether name, in any letter case, is an SQL key word of PostgreSQL or of
// the SQL standard.
bool IsKeyword(std::string_view name);

// The number of words in the set.
size_t KeywordCount();

}  // namespace vvz::pg::copy
