#include "internal/pg/redact.h"

#include <cctype>

namespace vvz::pg {
namespace {

bool Space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool WordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// End of a single-quoted literal starting at the quote at `i` (doubled
// quotes stay inside; backslash escapes too when `escapes` is set).
size_t LiteralEnd(std::string_view s, size_t i, bool escapes) {
  for (size_t j = i + 1; j < s.size(); ++j) {
    if (escapes && s[j] == '\\') {
      ++j;
      continue;
    }
    if (s[j] == '\'') {
      if (j + 1 < s.size() && s[j + 1] == '\'') {
        ++j;
        continue;
      }
      return j + 1;
    }
  }
  return s.size();
}

}  // namespace

std::string RedactStatement(std::string_view sql) {
  std::string lower(sql);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("password") == std::string::npos) return std::string(sql);

  std::string out;
  out.reserve(sql.size());
  size_t i = 0;
  while (i < sql.size()) {
    size_t pos = lower.find("password", i);
    if (pos == std::string::npos) break;
    size_t after = pos + 8;
    out.append(sql.substr(i, after - i));
    i = after;
    bool word_start = pos == 0 || !WordChar(sql[pos - 1]);
    // password=value inside a connection string (possibly within a literal).
    size_t j = after;
    while (j < sql.size() && Space(sql[j])) ++j;
    if (j < sql.size() && sql[j] == '=') {
      ++j;
      while (j < sql.size() && Space(sql[j])) ++j;
      size_t end = j;
      if (end < sql.size() && sql[end] == '\'') {
        end = LiteralEnd(sql, end, true);
      } else {
        while (end < sql.size() && !Space(sql[end]) && sql[end] != '"' && sql[end] != ',' && sql[end] != ')') {
          if (sql[end] == '\'') {
            // A doubled quote is a quote inside the enclosing SQL literal.
            if (end + 1 < sql.size() && sql[end + 1] == '\'') {
              end += 2;
              continue;
            }
            break;
          }
          if (sql[end] == '\\' && end + 1 < sql.size()) ++end;
          ++end;
        }
      }
      out += "=******";
      i = end;
      continue;
    }
    // PASSWORD '...' / PASSWORD E'...' as a keyword or option name.
    if (word_start && j > after && j < sql.size()) {
      bool escapes = false;
      size_t q = j;
      if ((sql[q] == 'E' || sql[q] == 'e') && q + 1 < sql.size() && sql[q + 1] == '\'') {
        escapes = true;
        ++q;
      }
      if (sql[q] == '\'') {
        out += " '******'";
        i = LiteralEnd(sql, q, escapes);
        continue;
      }
    }
  }
  out.append(sql.substr(i));
  return out;
}

}  // namespace vvz::pg
