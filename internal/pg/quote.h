#pragma once
// Quoting of names and values in SQL text, and PostgreSQL boolean text.

#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace vvz::pg {

// A name as it goes into SQL: bare when made only of a-z, 0-9 and "_",
// otherwise in double quotes with inner double quotes doubled.
std::string QI(std::string_view name);
// The bare name of an identifier read back from SQL text.
std::string QU(std::string_view ident);
// An SQL string literal with single quotes doubled. A text holding a
// backslash is written in the escape-string form E'...' with backslashes
// doubled, so it reads the same whatever standard_conforming_strings is.
// (A NUL byte cannot be sent at all: the connection layer refuses any
// statement or argument holding one.)
std::string QL(std::string_view text);
// QI(schema) + "." + QI(table).
std::string MakeFullTableName(std::string_view schema, std::string_view table);

// A PostgreSQL boolean in text form: yes/true/1/on or no/false/0/off exactly.
class PostgresBool {
 public:
  explicit PostgresBool(std::string_view text) : text_(text) {}
  core::Result<bool> ToBool() const;

 private:
  std::string text_;
};

}  // namespace vvz::pg
