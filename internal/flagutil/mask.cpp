/*
 * Removes secrets from command lines and connection strings before they are shown. KindOf classes
 * a flag by its explicit mark or else by its name; MaskArguments uses that to find the secret
 * arguments and MaskValue to replace them. Connection strings go through CredentialFreeConnString,
 * which drops the password and keeps the rest. A last pass sends the arguments through
 * core::MaskSecrets. The marks are one process-wide map behind a mutex.
 */
#include "internal/flagutil/mask.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "internal/core/secret.h"
#include "internal/flagutil/flagutil.h"

namespace vvz::flagutil {
namespace {

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}
std::map<const cli::Flag*, SecretKind>& Marks() {
  static std::map<const cli::Flag*, SecretKind> marks;
  return marks;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Matches anywhere in the name and in either case, so "Store-Password-File" is a secret too. The
// secret words are tested first and win over "connstr", which masks the value as a whole.
SecretKind KindOfName(std::string_view longName) {
  std::string n = Lower(longName);
  for (std::string_view word : {"password", "passwd", "secret"}) {
    if (n.find(word) != std::string::npos) return SecretKind::Secret;
  }
  if (n.find("connstr") != std::string::npos || n.find("conn-string") != std::string::npos) {
    return SecretKind::ConnString;
  }
  return SecretKind::None;
}

std::string MaskValue(SecretKind kind, std::string_view value) {
  return kind == SecretKind::ConnString ? CredentialFreeConnString(value) : std::string(kMask);
}

// A flag known only by its spelling comes as null and is taken to have a value; a switch with a
// minimum of 0 must not swallow the argument after it.
bool TakesValue(const cli::Flag* flag) { return flag == nullptr || flag->get_expected_min() > 0; }

// Splits key=value words; a single-quoted value keeps its blanks.
std::vector<std::string_view> ConnWords(std::string_view s) {
  // The words are views into s and valid only as long as its text. "host=h password='a b' user=u"
  // gives three words; an unclosed quote runs to the end of the text.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i >= s.size()) break;
    size_t start = i;
    bool quoted = false;
    while (i < s.size()) {
      char c = s[i];
      if (quoted) {
        // Steps over the escaped character, so \' does not end the quoted part.
        if (c == '\\' && i + 1 < s.size()) {
          i += 2;
          continue;
        }
        if (c == '\'') quoted = false;
        ++i;
        continue;
      }
      if (std::isspace(static_cast<unsigned char>(c))) break;
      if (c == '\'') quoted = true;
      ++i;
    }
    out.push_back(s.substr(start, i - start));
  }
  return out;
}

// A word without "=" is its own key. Lower case lets "Password=x" match "password".
std::string KeyOf(std::string_view word) {
  auto eq = word.find('=');
  std::string_view key = eq == std::string_view::npos ? word : word.substr(0, eq);
  while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.remove_suffix(1);
  return Lower(key);
}

}  // namespace

void MarkSecret(cli::Flag* flag) {
  std::lock_guard lock(Mu());
  // A second mark on the same flag replaces the first.
  Marks()[flag] = SecretKind::Secret;
}

void MarkConnString(cli::Flag* flag) {
  std::lock_guard lock(Mu());
  Marks()[flag] = SecretKind::ConnString;
}

SecretKind KindOf(const cli::Flag* flag) {
  {
    // Marks come before any guess by name. The inner block ends the lock before the flag itself is
    // queried.
    std::lock_guard lock(Mu());
    if (auto it = Marks().find(flag); it != Marks().end()) return it->second;
  }
  if (flag->get_positional()) {
    return Lower(flag->get_name()).find("spec") != std::string::npos ? SecretKind::Secret : SecretKind::None;
  }
  // Short names are not looked at: a flag with only a short name needs an explicit mark.
  for (const auto& n : flag->get_lnames()) {
    if (auto k = KindOfName(n); k != SecretKind::None) return k;
  }
  return SecretKind::None;
}

std::string CredentialFreeConnString(std::string_view s) {
  std::string_view scheme;
  for (std::string_view p : {"postgresql://", "postgres://"}) {
    if (s.starts_with(p)) scheme = p;
  }
  if (!scheme.empty()) {
    std::string_view rest = s.substr(scheme.size());
    std::string out(scheme);
    size_t hostEnd = rest.find_first_of("/?");
    // Searches only the part before the path or query, so an "@" further on is no separator. The
    // last "@" counts, so a password that contains one is cut off whole.
    size_t at = rest.substr(0, hostEnd).rfind('@');
    if (at != std::string_view::npos) {
      std::string_view user = rest.substr(0, at);
      out += user.substr(0, user.find(':'));
      out += '@';
      rest.remove_prefix(at + 1);
    }
    size_t q = rest.find('?');
    out += rest.substr(0, q);
    if (q != std::string_view::npos) {
      std::string query;
      std::string_view params = rest.substr(q + 1);
      while (!params.empty()) {
        size_t amp = params.find('&');
        std::string_view p = params.substr(0, amp);
        if (KeyOf(p) != "password") {
          if (!query.empty()) query += '&';
          query += p;
        }
        params = amp == std::string_view::npos ? std::string_view{} : params.substr(amp + 1);
      }
      // The "?" is written only if a parameter is left, so a query of nothing but the password
      // vanishes.
      if (!query.empty()) out += "?" + query;
    }
    return out;
  }
  std::string out;
  for (auto word : ConnWords(s)) {
    if (KeyOf(word) == "password") continue;
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// Works on its own copy of args and leaves args[0], the program, untouched. With a command, the
// flags it accepts decide; without one, long flags are judged by name alone and short ones are not
// recognized.
std::vector<std::string> MaskArguments(std::vector<std::string> args, cli::Command* command) {
  // Spellings of the secret flags: "--name" and "-s".
  std::map<std::string, std::pair<SecretKind, const cli::Flag*>> spellings;
  std::vector<std::pair<SecretKind, std::string>> positionalValues;
  if (command) {
    for (cli::Flag* flag : FullFlagSet(command)) {
      auto kind = KindOf(flag);
      if (kind == SecretKind::None) continue;
      for (const auto& n : flag->get_lnames()) spellings["--" + n] = {kind, flag};
      for (const auto& n : flag->get_snames()) spellings["-" + n] = {kind, flag};
    }
    // FullFlagSet leaves positionals out, so they are collected here. Their values come from the
    // parse results, so the command must have been parsed for them to be found.
    for (cli::Command* app = command; app; app = app->get_parent()) {
      for (cli::Flag* opt : app->get_options()) {
        if (!opt->get_positional()) continue;
        auto kind = KindOf(opt);
        if (kind == SecretKind::None) continue;
        for (const auto& v : opt->results()) positionalValues.emplace_back(kind, v);
      }
    }
  }
  auto lookup = [&](const std::string& spelling) -> std::optional<std::pair<SecretKind, const cli::Flag*>> {
    if (auto it = spellings.find(spelling); it != spellings.end()) return it->second;
    if (!command && spelling.starts_with("--")) {
      if (auto k = KindOfName(spelling.substr(2)); k != SecretKind::None) {
        return std::make_pair(k, static_cast<const cli::Flag*>(nullptr));
      }
    }
    return std::nullopt;
  };
  bool onlyPositionals = false;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string& a = args[i];
    if (!onlyPositionals && a == "--") {
      onlyPositionals = true;
      continue;
    }
    if (!onlyPositionals && a.size() > 1 && a[0] == '-') {
      bool isLong = a.starts_with("--");
      auto eq = a.find('=');
      // A short flag is its first two characters, as its value may be attached; a long one ends at
      // "=", or at the end of the argument when there is none.
      std::string spelling = isLong ? a.substr(0, eq) : a.substr(0, 2);
      auto found = lookup(spelling);
      if (!found) continue;
      auto [kind, flag] = *found;
      if (isLong && eq != std::string::npos) {
        a = a.substr(0, eq + 1) + MaskValue(kind, std::string_view(a).substr(eq + 1));
      } else if (!isLong && a.size() > 2) {
        // Attached short value: -pSECRET or -p=SECRET.
        size_t from = a[2] == '=' ? 3 : 2;
        // "-pabc" keeps 2 characters and "-p=abc" keeps 3, so the flag stays readable.
        a = a.substr(0, from) + MaskValue(kind, std::string_view(a).substr(from));
      } else if (TakesValue(flag) && i + 1 < args.size()) {
        // Moving i on keeps the value from being read as a flag, even if it starts with a dash.
        ++i;
        args[i] = MaskValue(kind, args[i]);
      }
      continue;
    }
    // Positionals are matched by text, not by place, so an equal argument elsewhere is masked as
    // well.
    for (const auto& [kind, value] : positionalValues) {
      if (a == value) {
        a = MaskValue(kind, a);
        break;
      }
    }
  }
  // Whatever no flag marks goes through the one masker too: a statement
  // given on the command line (script, forall) keeps its text but not the
  // passwords inside it.
  for (size_t i = 1; i < args.size(); ++i) args[i] = core::MaskSecrets(args[i]);
  return args;
}

}  // namespace vvz::flagutil
