#include "internal/exec/quote.h"

#include "internal/core/format.h"

#include <algorithm>
#include <cctype>

namespace vvz::exec {
namespace {

constexpr std::string_view kMask = "******";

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

std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n'; }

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

bool IsSecretName(std::string_view name) {
  auto up = Upper(name);
  for (std::string_view word : {"PASSWORD", "PASSWD", "SECRET", "TOKEN"}) {
    if (up.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string MaskSecrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (IsSpace(text[i])) {
      out += text[i++];
      continue;
    }
    size_t end = i;
    while (end < text.size() && !IsSpace(text[end])) ++end;
    std::string_view word = text.substr(i, end - i);
    i = end;
    // A leading quote of a shell or connection-string word belongs to it.
    size_t lead = 0;
    while (lead < word.size() && (word[lead] == '\'' || word[lead] == '"')) ++lead;
    auto eq = word.find('=');
    if (eq != std::string_view::npos && eq > lead && IsSecretName(word.substr(lead, eq - lead))) {
      out.append(word.substr(0, eq + 1));
      out.append(kMask);
      continue;
    }
    auto scheme = word.find("://");
    if (scheme != std::string_view::npos) {
      auto at = word.find('@', scheme + 3);
      auto colon = word.find(':', scheme + 3);
      if (at != std::string_view::npos && colon != std::string_view::npos && colon < at) {
        out.append(word.substr(0, colon + 1));
        out.append(kMask);
        out.append(word.substr(at));
        continue;
      }
    }
    out.append(word);
  }
  return out;
}

}  // namespace vvz::exec
