/*
 * Turns user-typed names and texts into SQL fragments. A field list is split at commas outside
 * double quotes, each name is resolved as typed, and QuoteIdentifier then decides on quoting.
 */
#include "internal/loader/sqlnames.h"

#include "internal/pg/copy/keywords.h"
#include "internal/pg/quote.h"

namespace vvz::loader {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Quoted also when the plain form would read as a key word or a number.
std::string QuoteIdentifier(const std::string& name) {
  auto q = pg::QI(name);
  // Two double quotes stand for an empty name; 1st becomes "1st" if it came back plain.
  if (q == name && (name.empty() || pg::copy::IsKeyword(name) || (name[0] >= '0' && name[0] <= '9')))
    return "\"" + name + "\"";
  return q;
}

std::string QuoteTypedIdentifier(std::string_view typed) {
  auto t = Trim(typed);
  // The size check keeps a lone double quote from counting as both opening and closing quote.
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') return QuoteIdentifier(pg::QU(std::string(t)));
  std::string lower(t);
  for (auto& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return QuoteIdentifier(lower);
}

std::string QuoteFieldList(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    bool quoted = false;
    size_t start = 0;
    // The step past the last character ends the final name. For a, "b,c" the comma at index 1
    // splits, the quoted one does not. Empty pieces are dropped.
    for (size_t i = 0; i <= item.size(); ++i) {
      if (i < item.size() && item[i] == '"') quoted = !quoted;
      if (i == item.size() || (item[i] == ',' && !quoted)) {
        auto name = Trim(std::string_view(item).substr(start, i - start));
        if (!name.empty()) out += (out.empty() ? "" : ",") + QuoteTypedIdentifier(name);
        start = i + 1;
      }
    }
  }
  return out;
}

std::string LiteralBody(const std::string& text) {
  std::string out;
  for (char ch : text) {
    if (ch == '\'') out += '\'';
    out += ch;
  }
  return out;
}

}  // namespace vvz::loader
