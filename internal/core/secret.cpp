#include "internal/core/secret.h"

#include <cctype>
#include <optional>

namespace vvz::core {
namespace {

bool Space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool Alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool NameChar(char c) { return Alnum(c) || c == '_' || c == '-'; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// End (one past the closing quote) of the literal opened by the quote at
// k: a doubled quote stays inside, and so does a quote after a backslash
// (treating the backslash as an escape can only mask more, never less).
size_t LiteralEnd(std::string_view s, size_t k, char quote) {
  for (size_t j = k + 1; j < s.size(); ++j) {
    if (s[j] == '\\') {
      ++j;
      continue;
    }
    if (s[j] == quote) {
      if (j + 1 < s.size() && s[j + 1] == quote) {
        ++j;
        continue;
      }
      return j + 1;
    }
  }
  return s.size();
}

// End of a value quoted by doubled quotes (a connection string's quoted
// value inside an SQL literal: password=''top secret'').
size_t DoubledLiteralEnd(std::string_view s, size_t k) {
  for (size_t j = k + 2; j < s.size();) {
    if (s[j] == '\\' && s.substr(j + 1, 2) == "''") {
      j += 3;
      continue;
    }
    if (s.substr(j, 2) == "''") return j + 2;
    ++j;
  }
  return s.size();
}

struct Masked {
  size_t from = 0;  // where the value starts
  size_t end = 0;   // one past its end
  std::string replacement;
};

// The value that follows a secret name ending at j, if there is one.
// keyword: the name is PASSWORD itself, which (as in SQL) may be followed
// by a literal without any "=". inElement: the name opened a double-quoted
// element ("password=a b" in an array literal), which its value closes.
std::optional<Masked> SecretValue(std::string_view s, size_t j, bool keyword, bool inElement) {
  const size_t n = s.size();
  size_t k = j;
  // The closing quote of a quoted key: "password": "x", 'password' = 'x'.
  if (k < n && (s[k] == '"' || s[k] == '\'')) {
    size_t m = k + 1;
    while (m < n && Space(s[m])) ++m;
    if (m < n && (s[m] == ':' || s[m] == '=')) k = m;
  }
  while (k < n && Space(s[k])) ++k;
  char sep = 0;
  if (k < n && (s[k] == '=' || s[k] == ':')) {
    sep = s[k++];
    while (k < n && Space(s[k])) ++k;
  }
  if (!sep && !keyword) return std::nullopt;
  if (k >= n) return std::nullopt;
  const std::string mask(kSecretMask);
  const char c = s[k];
  if (c == '\'') {
    if (sep && k + 1 < n && s[k + 1] == '\'') return Masked{k, DoubledLiteralEnd(s, k), "''" + mask + "''"};
    return Masked{k, LiteralEnd(s, k, '\''), "'" + mask + "'"};
  }
  if ((c == 'E' || c == 'e') && k + 1 < n && s[k + 1] == '\'') {
    return Masked{k, LiteralEnd(s, k + 1, '\''), "'" + mask + "'"};
  }
  if (c == '"') return Masked{k, LiteralEnd(s, k, '"'), "\"" + mask + "\""};
  if (c == '$') {
    size_t m = k + 1;
    while (m < n && (Alnum(s[m]) || s[m] == '_')) ++m;
    if (m < n && s[m] == '$') {
      std::string_view tag = s.substr(k, m + 1 - k);
      size_t close = s.find(tag, m + 1);
      size_t end = close == std::string_view::npos ? n : close + tag.size();
      return Masked{k, end, std::string(tag) + mask + std::string(tag)};
    }
  }
  // A bare value only after "=" (after ":" it would be prose: "token:
  // expired").
  if (sep != '=') return std::nullopt;
  size_t end = k;
  if (inElement) {
    while (end < n && s[end] != '"') end += (s[end] == '\\' && end + 1 < n) ? 2 : 1;
  } else {
    while (end < n && !Space(s[end])) {
      char d = s[end];
      // A doubled quote is a quote of the value inside an SQL literal.
      if (d == '\'' && end + 1 < n && s[end + 1] == '\'') {
        end += 2;
        continue;
      }
      if (d == ',' || d == ';' || d == ')' || d == '}' || d == ']' || d == '&' || d == '"' || d == '\'') break;
      end += (d == '\\' && end + 1 < n) ? 2 : 1;
    }
  }
  if (end > n) end = n;
  if (end == k) return std::nullopt;
  return Masked{k, end, mask};
}

}  // namespace

bool IsSecretName(std::string_view name) {
  std::string n = Lower(name);
  for (std::string_view word : {"password", "passwd", "secret", "token"}) {
    if (n.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string MaskSecrets(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // The password of a URL's user information.
    if (s[i] == ':' && s.substr(i, 3) == "://") {
      size_t from = i + 3;
      size_t end = from;
      while (end < n && !Space(s[end]) && s[end] != '/' && s[end] != '?' && s[end] != '#' && s[end] != '"' &&
             s[end] != '\'') {
        ++end;
      }
      std::string_view authority = s.substr(from, end - from);
      size_t at = authority.rfind('@');
      size_t colon = authority.find(':');
      if (at != std::string_view::npos && colon != std::string_view::npos && colon < at) {
        out += "://";
        out.append(authority.substr(0, colon + 1));
        out += kSecretMask;
        out.append(authority.substr(at));
        i = end;
        continue;
      }
      out += "://";
      i += 3;
      continue;
    }
    // A name: a run of letters, digits, "_" and "-" that starts a word.
    const bool wordStart = i == 0 || !(Alnum(s[i - 1]) || s[i - 1] == '_');
    if (wordStart && (Alnum(s[i]) || s[i] == '_')) {
      size_t j = i;
      while (j < n && NameChar(s[j])) ++j;
      std::string_view name = s.substr(i, j - i);
      out.append(name);
      if (IsSecretName(name)) {
        const std::string lower = Lower(name);
        // A quoted word ('password') is a name, not the keyword.
        const bool quotedWord = i > 0 && j < n && (s[i - 1] == '\'' || s[i - 1] == '"') && s[j] == s[i - 1];
        const bool keyword = (lower == "password" || lower == "passwd") && !quotedWord;
        const bool inElement = i > 0 && s[i - 1] == '"' && j < n && s[j] == '=';
        if (auto v = SecretValue(s, j, keyword, inElement)) {
          out.append(s.substr(j, v->from - j));
          out += v->replacement;
          i = v->end;
          continue;
        }
      }
      i = j;
      continue;
    }
    out += s[i++];
  }
  return out;
}

std::vector<std::string> MaskSecretArgs(std::vector<std::string> args) {
  bool onlyPositionals = false;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string& a = args[i];
    if (!onlyPositionals && a == "--") {
      onlyPositionals = true;
      continue;
    }
    if (!onlyPositionals && a.starts_with("--")) {
      auto eq = a.find('=');
      std::string_view name = std::string_view(a).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      if (IsSecretName(name)) {
        if (eq != std::string::npos) {
          a = a.substr(0, eq + 1) + std::string(kSecretMask);
        } else if (i + 1 < args.size()) {
          args[++i] = std::string(kSecretMask);
        }
        continue;
      }
    }
    a = MaskSecrets(a);
  }
  return args;
}

}  // namespace vvz::core
