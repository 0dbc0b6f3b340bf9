/*
 * Turns version texts, restore commands and settings lines into values the rest of the manager can
 * use. ParseBinaryVersion cuts the number out of the server's version line and hands it to
 * ParseVersion, which converts the parts through Atoi. ReadLines yields the lines that
 * ParseSettings can turn into a map, and unquoteString strips the quotes such values still carry.
 * Nothing is kept between calls except one compiled pattern; failures to parse or read come back
 * as results.
 */
#include "internal/keeper/pgmanager/versions.h"

#include <re2/re2.h>

#include <charconv>

#include "internal/core/format.h"
#include "internal/core/strings.h"

namespace vvz::keeper::pgmanager {
namespace {

// A decimal integer the way the version texts write it; the cause of a
// failure reads like the conversion's own message.
core::Result<int> Atoi(std::string_view piece) {
  std::string_view digits = piece;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  int value = 0;
  // Conversion starts behind the sign because from_chars does not accept a leading plus; a minus
  // is applied again in the return statement.
  auto [end, ec] = std::from_chars(piece.data() + (piece.size() - digits.size()), piece.data() + piece.size(), value);
  // The conversion must end at the last character: for "17beta1" from_chars succeeds with 17 but
  // stops at the "b", so the text is refused.
  bool whole = !digits.empty() && ec == std::errc() && end == piece.data() + piece.size();
  if (!whole) {
    const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return core::Fail(core::Errorf("strconv.Atoi: parsing {}: {}", core::Quote(piece), why));
  }
  return !piece.empty() && piece[0] == '-' ? -value : value;
}

}  // namespace

core::Result<std::pair<int, int>> ParseVersion(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    pieces.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  auto major = Atoi(pieces[0]);
  if (!major) {
    return core::Fail(core::Errorw(major.error(), "failed to parse major {}: {}", core::Quote(pieces[0]), major.error()));
  }
  // Only the first two pieces are ever converted. "17.5.x" therefore gives 17 and 5, while "17."
  // has an empty second piece and fails as a bad minor.
  if (pieces.size() == 1) return std::pair{*major, 0};
  auto minor = Atoi(pieces[1]);
  if (!minor) {
    return core::Fail(core::Errorw(minor.error(), "failed to parse minor {}: {}", core::Quote(pieces[1]), minor.error()));
  }
  return std::pair{*major, *minor};
}

core::Result<std::pair<int, int>> ParseBinaryVersion(std::string_view text) {
  // The dot matches line ends too: the program's line ends with one.
  static const RE2 pattern(R"((?s).* \(PostgreSQL\) ([0-9\.]+).*)");
  std::string digits;
  // The group takes digits and dots only, so "postgres (PostgreSQL) 17beta1" yields "17" and then
  // 17 and 0, although ParseVersion alone refuses "17beta1".
  if (!RE2::FullMatch(text, pattern, &digits)) {
    return core::Fail(core::Errorf("failed to parse postgres binary version: {}", core::Quote(text)));
  }
  return ParseVersion(digits);
}

std::string expand(std::string_view command, std::string_view data_dir) {
  std::string out;
  out.reserve(command.size());
  for (size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    if (c != '%' || i + 1 == command.size()) {
      out.push_back(c);
      continue;
    }
    // Both characters are consumed together, so "%%%d" reads as "%%" and "%d" and gives "%" plus
    // the directory. The directory goes straight to the output and is not scanned again, so a
    // percent sign in it survives.
    char next = command[++i];
    if (next == '%') {
      out.push_back('%');
    } else if (next == 'd') {
      out.append(data_dir);
    } else {
      out.push_back('%');
      out.push_back(next);
    }
  }
  return out;
}

core::Result<bool> FileExists(adapter::os::Manager& osm, const std::string& path) {
  auto info = osm.Stat(path);
  if (info) return true;
  if (osm.IsNotExist(info.error())) return false;
  return core::Fail(info.error());
}

core::Result<std::vector<std::string>> ReadLines(adapter::os::Manager& osm, const std::string& path) {
  auto file = osm.Open(path);
  if (!file) return core::Fail(file.error());
  std::string content;
  char buf[16 * 1024];
  for (;;) {
    auto [n, err] = (*file)->Read(std::span<char>(buf, sizeof buf));
    // The bytes are kept before the error is examined, so data delivered together with the end of
    // file is not lost.
    content.append(buf, n);
    if (err) {
      if (err == adapter::os::ErrEOF) break;
      (void)(*file)->Close();
      return core::Fail(err);
    }
    if (n == 0) break;
  }
  (void)(*file)->Close();
  constexpr size_t kMaxLine = 64 * 1024;
  std::vector<std::string> lines;
  size_t start = 0;
  // A line feed at the very end opens no further line: "a\n" gives one line, "a\n\n" gives "a" and
  // an empty one, and an empty file gives none.
  while (start < content.size()) {
    size_t nl = content.find('\n', start);
    size_t end = nl == std::string::npos ? content.size() : nl;
    std::string line = content.substr(start, end - start);
    if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    // The longest accepted line has 65535 bytes, counted after the line end is dropped; one of
    // 65536 fails the whole read.
    if (line.size() >= kMaxLine) return core::Fail(ErrLineTooLong);
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::map<std::string, std::string> ParseSettings(const std::vector<std::string>& lines) {
  std::map<std::string, std::string> out;
  for (const auto& raw : lines) {
    // Trimming comes first so that an indented "#" is still seen as a comment.
    std::string line(core::TrimSpace(raw));
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    out[std::string(core::TrimSpace(std::string_view(line).substr(0, eq)))] =
        core::TrimSpace(std::string_view(line).substr(eq + 1));
  }
  return out;
}

std::string unquoteString(std::string_view text) {
  std::string s(core::TrimSpace(text));
  size_t b = 0, e = s.size();
  while (b < e && s[b] == '\'') ++b;
  while (e > b && s[e - 1] == '\'') --e;
  // What is left between the outer quotes may still hold doubled ones: "'it''s'" arrives here as
  // "it''s".
  std::string inner = s.substr(b, e - b);
  std::string out;
  out.reserve(inner.size());
  for (size_t i = 0; i < inner.size(); ++i) {
    out.push_back(inner[i]);
    // Skipping the second quote of a pair makes each pair one quote, so four in a row become two.
    if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
  }
  return out;
}

bool IsValidParameterName(std::string_view name) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto identifier = [&](std::string_view id) {
    if (id.empty() || !letter(id[0])) return false;
    for (char c : id) {
      if (!letter(c) && !digit(c)) return false;
    }
    return true;
  };
  auto dot = name.find('.');
  if (dot == std::string_view::npos) return identifier(name);
  // Only the first dot separates. In "a.b.c" the second part is "b.c", whose dot is no identifier
  // character, and in "a." it is empty; both are refused.
  return identifier(name.substr(0, dot)) && identifier(name.substr(dot + 1));
}

core::Error CheckParameter(std::string_view name, std::string_view value) {
  if (!IsValidParameterName(name)) return core::Errorf("invalid parameter name {}", core::Quote(name));
  // The explicit length of 3 is needed: without it the set would end before its NUL and such bytes
  // would pass.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return core::Errorf("value of parameter {} holds a line break or a NUL byte", core::Quote(name));
  }
  return {};
}

}  // namespace vvz::keeper::pgmanager
