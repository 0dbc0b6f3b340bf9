/*
 * Keeps the keeper's own lines in a password file up to date without disturbing the others.
 * EnsurePgpassFile reads the file, splits it into lines, and for each wanted entry uses Parse to
 * find that user's wildcard line and PgpassLine to build the new one. The result is written only
 * if the lines differ. One process-wide mutex covers the whole read, change and write.
 */
#include "internal/keeper/pgpass.h"

#include <mutex>
#include <optional>

#include "internal/adapter/os/atomic_write.h"

namespace vvz::keeper {
namespace {

std::string Escape(const std::string& field) {
  std::string out;
  for (char c : field) {
    if (c == ':' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The raw fields of a line (escapes kept, so "*" means a wildcard) and the
// unescaped user field, when the line has one.
struct ParsedLine {
  // Being raw matters for the wildcard test: an escaped "\*" stays two characters and does not
  // compare equal to "*".
  std::vector<std::string> raw;
  std::string user;
};

ParsedLine Parse(const std::string& line) {
  ParsedLine p;
  std::string raw, plain;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    // An escaped character never separates fields: in "*:*:*:a\:b:pw" the fourth field is raw
    // "a\:b" and the user is "a:b". A lone backslash at the end of the line is taken as an
    // ordinary character.
    if (c == '\\' && i + 1 < line.size()) {
      raw.push_back(c);
      raw.push_back(line[i + 1]);
      plain.push_back(line[++i]);
      continue;
    }
    if (c == ':') {
      // Three fields already stored means the one ending here is the fourth, the user.
      if (p.raw.size() == 3) p.user = plain;
      p.raw.push_back(std::move(raw));
      // A moved-from string has no specified content, so it is cleared before the next field.
      raw.clear();
      plain.clear();
      continue;
    }
    raw.push_back(c);
    plain.push_back(c);
  }
  if (p.raw.size() == 3) p.user = plain;
  p.raw.push_back(std::move(raw));
  return p;
}

// A line of the keeper's own form for the user: every host, port and
// database.
bool IsWildcardLineOf(const std::string& line, const std::string& user) {
  ParsedLine p = Parse(line);
  // Five fields are required, so a line that stops after the user does not count as the keeper's.
  return p.raw.size() >= 5 && p.raw[0] == "*" && p.raw[1] == "*" && p.raw[2] == "*" && p.user == user;
}

std::vector<std::string> SplitLines(const std::string& content) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < content.size()) {
    size_t nl = content.find('\n', start);
    size_t end = nl == std::string::npos ? content.size() : nl;
    std::string line = content.substr(start, end - start);
    // Carriage returns are gone before lines are compared, so line ends alone cause no rewrite; a
    // rewrite for another reason ends its lines with plain line feeds.
    if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::mutex& PgpassMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string PgpassLine(const PgpassEntry& entry) {
  return "*:*:*:" + Escape(entry.User) + ":" + Escape(entry.Password);
}

core::Error EnsurePgpassFile(adapter::os::Manager& osm, const std::string& path,
                             const std::vector<PgpassEntry>& wanted, logger::Logger& log) {
  // Held until return: with a lock around the write alone, two keepers could read the same old
  // content and the later one would drop the other's line.
  std::lock_guard lock(PgpassMutex());
  std::vector<std::string> lines;
  if (auto content = osm.ReadFile(path)) {
    lines = SplitLines(*content);
  } else if (!osm.IsNotExist(content.error())) {
    // What cannot be read cannot be kept: leave the file alone.
    log.Errorw("failed to open .pgpass", "error", content.error());
    return content.error();
  }

  // Copied before the loop, which moves the strings out of the working list.
  const std::vector<std::string> original = lines;
  // Each entry works on the list the previous one left, so missing users are appended in the order
  // they are wanted.
  for (const auto& entry : wanted) {
    const std::string line = PgpassLine(entry);
    std::optional<size_t> first;
    std::vector<std::string> next;
    for (auto& existing : lines) {
      if (!IsWildcardLineOf(existing, entry.User)) {
        next.push_back(std::move(existing));
        continue;
      }
      if (first) continue;  // a later line of the same user is never used
      first = next.size();
      next.push_back(line);
    }
    if (!first) next.push_back(line);
    lines = std::move(next);
  }

  if (lines != original) {
    std::string content;
    for (const auto& l : lines) content += l + "\n";
    if (auto err = adapter::os::WriteFileAtomic(osm, path, 0600, content)) {
      log.Errorw("failed to write to pgpass", "error", err);
      return err;
    }
  }
  // Needed even without a rewrite, as libpq ignores a password file that group or others can
  // access.
  if (auto err = osm.Chmod(path, 0600)) {
    log.Errorw("failed to chmod pgpass", "error", err);
    return err;
  }
  return {};
}

}  // namespace vvz::keeper
