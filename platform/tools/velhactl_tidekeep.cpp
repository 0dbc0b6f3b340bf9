/*
 * Turns a leader's archive_command into the catalog it archives to, and the catalog back into a
 * restore_command. The command is split into shell words, its options are read from them, and each
 * value has its doubled percent signs folded; the way back quotes each word and doubles the signs
 * again. Two further parsers stand apart from that path: one filters the user's restore options,
 * the other picks a backup id out of a listing. Nothing is run here and no state is kept between
 * calls. A failing call may leave its output partly filled, so callers must look at the returned
 * reason first.
 */
#include "velhactl_tidekeep.h"

#include <cctype>
#include <cstdlib>
#include <sstream>

namespace velhactl {
namespace {

// Shell words of a command without expansions, or a reason: a command
// that pipes, substitutes or chains is not the utility's plain run.
std::string ShellWords(const std::string& text, std::vector<std::string>* out) {
  std::string word;
  bool in_word = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\'') {
      // Text in single quotes is taken as it is, so 'a|b' passes where a bare | is refused. It
      // joins the word under way: x'y z' is the one word "xy z".
      size_t end = text.find('\'', i + 1);
      if (end == std::string::npos) return "unbalanced quote";
      word += text.substr(i + 1, end - i - 1);
      i = end;
      in_word = true;
    } else if (c == '"') {
      size_t j = i + 1;
      for (; j < text.size() && text[j] != '"'; ++j) {
        if (text[j] == '$' || text[j] == '`') return "a substitution";
        // Inside double quotes a backslash escapes only these four characters and otherwise stays:
        // "\$5" gives $5, while "a\b" keeps its backslash. The skip also carries an escaped $ past
        // the substitution check above.
        if (text[j] == '\\' && j + 1 < text.size() && std::string("\"\\$`").find(text[j + 1]) != std::string::npos) ++j;
        word.push_back(text[j]);
      }
      if (j >= text.size()) return "unbalanced quote";
      i = j;
      in_word = true;
    } else if (c == '\\') {
      if (i + 1 >= text.size()) return "a trailing backslash";
      word.push_back(text[++i]);
      in_word = true;
    } else if (c == ' ' || c == '\t') {
      // The flag, not the word's length, decides, so that '' still counts as an empty argument
      // while a run of blanks adds none.
      if (in_word) out->push_back(word);
      word.clear();
      in_word = false;
    } else if (std::string(";|&$`<>()\n*?[").find(c) != std::string::npos) {
      return std::string("the shell character '") + c + "'";
    } else {
      word.push_back(c);
      in_word = true;
    }
  }
  if (in_word) out->push_back(word);
  return "";
}

// A value of the archive command as the shell passes it after the server
// replaced "%%" by "%".
std::string Percent(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    out.push_back(v[i]);
    // The second sign of a pair is skipped, so pairs do not overlap: "a%%b" gives "a%b" and "%%%%"
    // gives "%%". A single % stays.
    if (v[i] == '%' && i + 1 < v.size() && v[i + 1] == '%') ++i;
  }
  return out;
}

bool PositiveNumber(const std::string& s) {
  // Four digits at most keep atoi far from overflow; the accepted range is 1 to 9999, and "0000"
  // fails the last test.
  if (s.empty() || s.size() > 4) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return std::atoi(s.c_str()) > 0;
}

std::string ShellQuote(const std::string& v) {
  bool plain = !v.empty();
  for (char c : v)
    plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || std::string("_/.,:=@+-").find(c) != std::string::npos);
  if (plain) return v;
  std::string out = "'";
  for (char c : v) {
    // A quote cannot be escaped within single quotes, so the string is closed, an escaped quote
    // added and the string reopened: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

}  // namespace

std::vector<std::string> TidekeepCatalog::Words() const {
  std::vector<std::string> w = {"-B", path, "--instance", instance};
  w.insert(w.end(), storage.begin(), storage.end());
  return w;
}

std::string CatalogOfArchiveCommand(const std::string& command, TidekeepCatalog* out) {
  std::vector<std::string> words;
  if (auto why = ShellWords(command, &words); !why.empty()) return "its archive_command has " + why;
  const std::string& prog = words.empty() ? std::string() : words[0];
  const size_t slash = prog.rfind('/');
  // Only the last path component is compared, so the program may be given with or without a
  // directory.
  if (words.size() < 2 || prog.substr(slash == std::string::npos ? 0 : slash + 1) != "pg_tidekeep" ||
      words[1] != "archive-push")
    return "its archive_command does not archive with pg_tidekeep";
  std::string remote_host, remote_proto, s3, s3_config;
  for (size_t i = 2; i < words.size(); ++i) {
    std::string key = words[i], value;
    // Split at the first '=', so a value may hold further ones: --instance=a=b gives "a=b".
    if (auto eq = key.find('='); key.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = key.substr(eq + 1);
      key.resize(eq);
    } else if (key == "-B" || key == "--backup-path" || key == "--instance" || key == "--remote-host" ||
               key == "--remote-proto" || key == "--s3" || key == "--s3-config-file") {
      if (i + 1 >= words.size()) return "its archive_command has no value after " + key;
      value = words[++i];
    } else {
      continue;
    }
    value = Percent(value);
    if (key == "-B" || key == "--backup-path") out->path = value;
    else if (key == "--instance") out->instance = value;
    else if (key == "--remote-host") remote_host = value;
    else if (key == "--remote-proto") remote_proto = value;
    else if (key == "--s3") s3 = value;
    else if (key == "--s3-config-file") s3_config = value;
  }
  if (out->path.empty() || out->instance.empty()) return "its archive_command names no catalog (-B) or instance";
  if (out->instance.find("{{") != std::string::npos) return "its archive_command names no instance (" + out->instance + ")";
  // A host without a protocol is refused too, since remote_proto is then empty rather than "none".
  if (!remote_host.empty() && remote_proto != "none")
    return "its catalog lies on host " + remote_host + ", which the new member reads only through its archive";
  if (!s3.empty()) out->storage = {"--s3", s3, "--s3-config-file", s3_config};
  return "";
}

std::string RestoreOptions(const std::string& text, std::vector<std::string>* out) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--no-validate" || w == "--no-sync") {
      out->push_back(w);
    } else if (w.rfind("--threads=", 0) == 0 && PositiveNumber(w.substr(10))) {
      out->push_back(w);
    } else if ((w == "--threads" || w == "-j") && i + 1 < words.size() && PositiveNumber(words[i + 1])) {
      // Both two-word forms are folded into one: "-j 4" becomes --threads=4, and the number is
      // consumed here so that the loop does not meet it as a word of its own.
      out->push_back("--threads=" + words[++i]);
    } else {
      return "unsupported --backup-options word \"" + w + "\" (want --threads=N, --no-validate or --no-sync)";
    }
  }
  return "";
}

std::string NewestOkBackup(const std::string& listing, const std::string& instance) {
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    // Headings and rulers drop out because their first word is not the instance. The first match
    // wins, so the result is the newest only as long as the listing is sorted that way.
    if (w.size() >= 4 && w[0] == instance && w.back() == "OK") return w[2];
  }
  return "";
}

std::string ArchiveGetCommand(const std::string& program, const TidekeepCatalog& catalog) {
  std::vector<std::string> words = {program, "archive-get"};
  for (const auto& w : catalog.Words()) words.push_back(w);
  std::string out;
  for (const auto& w : words) {
    // Quoting comes before doubling: /b%k becomes '/b%k', then '/b%%k', which the server turns
    // back into '/b%k' for the shell.
    std::string q = ShellQuote(w);
    std::string escaped;
    for (char c : q) {
      escaped.push_back(c);
      if (c == '%') escaped.push_back('%');
    }
    out += escaped + " ";
  }
  // Added after the loop so that %p and %f stay single and the server fills them in.
  return out + "--wal-file-path=%p --wal-file-name=%f";
}

}  // namespace velhactl
