#include "internal/pg/connstr.h"

#include "internal/core/secret.h"
#include "internal/core/utf8.h"

#include <clocale>
#include <cstdlib>
#include <cwctype>
#include <algorithm>
#include <array>

namespace vvz::pg {
namespace {

constexpr std::array<std::string_view, 10> kKeywords = {
    "application_name", "dbname", "host", "password", "port",
    "sslcert", "sslkey", "sslmode", "sslrootcert", "user"};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A connection-string value as libpq reads it back: backslash and single
// quote escaped, and enclosed in single quotes when it would otherwise end
// early (white space) or be misread (empty, quote, backslash).
std::string ConnValue(std::string_view value) {
  bool quote = value.empty();
  std::string out;
  out.reserve(value.size() + 2);
  for (char c : value) {
    if (c == '\\' || c == '\'') {
      out.push_back('\\');
      quote = true;
    } else if (IsSpace(c)) {
      quote = true;
    }
    out.push_back(c);
  }
  return quote ? "'" + out + "'" : out;
}

bool HasKey(const ConnParams& p, const char* key) { return p.find(key) != p.end(); }
std::string ValueOf(const ConnParams& p, const char* key) {
  auto it = p.find(key);
  return it == p.end() ? std::string() : it->second;
}

// Percent-encodes every byte outside the unreserved set and `keep`.
std::string PercentEncode(std::string_view text, std::string_view keep) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '.' || c == '~' || keep.find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::vector<std::string> SplitComma(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    auto pos = text.find(',', start);
    out.push_back(text.substr(start, pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return out;
}

// Letters and decimal digits of any script.
bool IsLetterOrDigit(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  }
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (cp == 0xFFFD) return false;
  if (utf8 == static_cast<locale_t>(0)) return true;
  auto wc = static_cast<wint_t>(cp);
  return iswalpha_l(wc, utf8) || iswdigit_l(wc, utf8);
}

}  // namespace

bool IsConnKeyword(std::string_view key) {
  return std::find(kKeywords.begin(), kKeywords.end(), key) != kKeywords.end();
}

std::string ConnString(const ConnParams& params) {
  std::vector<std::string> words;
  for (const auto& [key, value] : params) {
    if (value.empty() || !IsConnKeyword(key)) continue;
    words.push_back(key + "=" + ConnValue(value));
  }
  std::sort(words.begin(), words.end());
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out.push_back(' ');
    out += w;
  }
  return out;
}

std::string ConnStringWithoutCredentials(const ConnParams& params) {
  ConnParams copy = params;
  for (const char* key : {"password", "sslcert", "sslrootcert", "sslkey", "sslmode"}) copy.erase(key);
  return ConnString(copy);
}

std::string SanitizeConnstr(std::string_view text) {
  // The secrets go by the one masker; what remains is the word form, with
  // the user name hidden too.
  const std::string masked = core::MaskSecrets(text);
  const std::string_view connstr = masked;
  std::string out;
  size_t i = 0;
  while (i < connstr.size()) {
    while (i < connstr.size() && IsSpace(connstr[i])) ++i;
    if (i >= connstr.size()) break;
    // One word; a single-quoted value keeps its blanks and escapes inside.
    size_t start = i;
    bool quoted = false;
    while (i < connstr.size()) {
      char c = connstr[i];
      if (quoted) {
        if (c == '\\' && i + 1 < connstr.size()) {
          i += 2;
          continue;
        }
        if (c == '\'') quoted = false;
        ++i;
        continue;
      }
      if (IsSpace(c)) break;
      if (c == '\'' && i > start && connstr[i - 1] == '=') quoted = true;
      ++i;
    }
    std::string_view word = connstr.substr(start, i - start);
    if (!out.empty()) out.push_back(' ');
    if (word.starts_with("user=")) {
      out += "user=******";
    } else if (word.starts_with("password=")) {
      out += "password=******";
    } else {
      out += word;
    }
  }
  return out;
}

void SetAccessEnvs(const ConnParams& params, const std::vector<SetEnvFunc>& setters) {
  for (const auto& set : setters) {
    if (!HasKey(params, "sslcert")) {
      (void)set("PGPASSWORD", ValueOf(params, "password"));
      continue;
    }
    (void)set("PGSSLCERT", ValueOf(params, "sslcert"));
    (void)set("PGSSLKEY", ValueOf(params, "sslkey"));
    (void)set("PGSSLROOTCERT", ValueOf(params, "sslrootcert"));
    (void)set("PGSSLMODE", ValueOf(params, "sslmode"));
  }
}

std::string ConnURL(const ConnParams& params) {
  std::string out = "postgresql://";
  if (HasKey(params, "user")) {
    static constexpr std::string_view kUserInfo = "$&+,;=";
    out += PercentEncode(ValueOf(params, "user"), kUserInfo);
    if (HasKey(params, "password")) out += ":" + PercentEncode(ValueOf(params, "password"), kUserInfo);
    out += "@";
  }
  auto hosts = SplitComma(ValueOf(params, "host"));
  std::string port = ValueOf(params, "port");
  if (!port.empty()) {
    auto ports = SplitComma(port);
    for (size_t i = 0; i < hosts.size() && i < ports.size(); ++i) hosts[i] += ":" + ports[i];
  }
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (i) out += ",";
    out += hosts[i];
  }
  out += "/" + PercentEncode(ValueOf(params, "dbname"), "$&+=:@");
  return out;
}

namespace detail {

std::pair<std::string, bool> EscapeParam(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool needs_quotes = false;
  for (size_t i = 0; i < text.size();) {
    char32_t cp = core::NextRune(text, i);
    if (!IsLetterOrDigit(cp) && cp != '-' && cp != '_' && cp != '.' && cp != '!') {
      needs_quotes = true;
      if (cp == '"' || cp == '\\') out.push_back('\\');
    }
    core::AppendRune(out, cp);
  }
  return {out, needs_quotes};
}

std::string PairToString(std::string_view key, std::string_view value) {
  auto [k, kq] = EscapeParam(key);
  auto [v, vq] = EscapeParam(value);
  if (kq || vq) return "\"" + k + "=" + v + "\"";
  return k + "=" + v;
}

}  // namespace detail

core::Result<std::string> MakeUserMappingOptsString(const ConnParams& params) {
  if (!HasKey(params, "user")) return core::Fail(core::New("username not specified"));
  std::string out = "{" + detail::PairToString("user", ValueOf(params, "user"));
  if (HasKey(params, "sslcert")) {
    for (const char* key : {"sslcert", "sslkey"}) {
      if (HasKey(params, key)) out += "," + detail::PairToString(key, ValueOf(params, key));
    }
  } else if (HasKey(params, "password")) {
    out += "," + detail::PairToString("password", ValueOf(params, "password"));
  }
  out += "}";
  return out;
}

}  // namespace vvz::pg
