#include "internal/exec/quote.h"

#include "internal/core/format.h"

#include <algorithm>
#include <cctype>

namespace vvz::exec {
namespace {

bool SafeChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  switch (c) {
    case '_': case '@': case '%': case '+': case '=': case ':': case ',':
    case '.': case '/': case '-':
      return true;
    default:
      return false;
  }
}

bool IsVarName(std::string_view name) {
  if (name.empty()) return false;
  if (std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

}  // namespace

std::string ShellQuote(std::string_view word) {
  if (!word.empty() && std::all_of(word.begin(), word.end(), SafeChar)) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

core::Result<std::string> QuoteEnvEntry(std::string_view entry) {
  auto eq = entry.find('=');
  if (eq == std::string_view::npos || !IsVarName(entry.substr(0, eq))) {
    return core::Fail(core::Errorf("invalid environment entry {}", core::Quote(MaskSecrets(entry))));
  }
  return std::string(entry.substr(0, eq + 1)) + ShellQuote(entry.substr(eq + 1));
}

}  // namespace vvz::exec
