/*
 * Turns names and values into SQL text and PostgreSQL boolean words into bool. QI and QU go
 * opposite ways for a name, while MakeFullTableName quotes schema and table apart, so a dot inside
 * either stays within its quotes. Each function works from its input alone and shares no state.
 */
#include "internal/pg/quote.h"

namespace vvz::pg {

std::string QI(std::string_view name) {
  bool bare = true;
  for (char c : name) {
    // Upper case forces quotes too, since PostgreSQL folds an unquoted name to lower case.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
      bare = false;
      break;
    }
  }
  if (bare) return std::string(name);
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string QU(std::string_view ident) {
  if (!ident.empty() && ident.front() == '"') ident.remove_prefix(1);
  if (!ident.empty() && ident.back() == '"') ident.remove_suffix(1);
  std::string out;
  out.reserve(ident.size());
  for (size_t i = 0; i < ident.size(); ++i) {
    out.push_back(ident[i]);
    // Keeps the first quote of a doubled pair and steps over the second: a""b becomes a"b.
    if (ident[i] == '"' && i + 1 < ident.size() && ident[i + 1] == '"') ++i;
  }
  return out;
}

std::string QL(std::string_view text) {
  // A backslash means one thing in a standard string and another where
  // standard_conforming_strings is off; in the escape-string form, with
  // backslashes doubled, it means the same on every server.
  const bool escape = text.find('\\') != std::string_view::npos;
  std::string out = escape ? "E'" : "'";
  // Room for the E and both outer quotes; doubled characters may still make it grow.
  out.reserve(text.size() + 3);
  for (char c : text) {
    if (c == '\'' || (escape && c == '\\')) out.push_back(c);
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string MakeFullTableName(std::string_view schema, std::string_view table) {
  return QI(schema) + "." + QI(table);
}

core::Result<bool> PostgresBool::ToBool() const {
  static const std::string_view kTrue[] = {"yes", "true", "1", "on"};
  static const std::string_view kFalse[] = {"no", "false", "0", "off"};
  for (auto t : kTrue) if (text_ == t) return true;
  for (auto f : kFalse) if (text_ == f) return false;
  return core::Fail(core::Errorf("invalid postgres bool value: {}", text_));
}

}  // namespace vvz::pg
