/*
 * Turns dotenv text into a map in one pass. ParseDotenv moves pos from line to line, cuts out name
 * and value, and stores them in the same map that Expand reads for references, so a name resolves
 * only if it was defined further up. A quoted value can carry pos over several lines, with the
 * line number kept in step for messages. The first malformed line ends the parse with an error and
 * no partial map.
 */
#include "internal/flagutil/dotenv.h"

#include <cctype>

#include "internal/core/strings.h"

namespace vvz::flagutil {
namespace {

// "\r" counts as a blank, so the end of a CRLF line is trimmed away; "\n" does not, as it
// separates the lines.
constexpr std::string_view kBlanks = " \t\r";

bool IsBlank(char c) { return kBlanks.find(c) != std::string_view::npos; }

std::string_view Trim(std::string_view s) { return core::Trim(s, kBlanks); }

// The cast is needed because std::isalnum is undefined for a negative char. With "." allowed,
// "$A.b" refers to the name "A.b", while "$A-x" stops at the dash.
bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; }

// Replaces $NAME and ${NAME} by the values defined so far; an unknown name
// becomes empty. "\$" keeps a literal dollar sign.
std::string Expand(std::string_view in, const std::map<std::string, std::string>& seen) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '\\' && i + 1 < in.size() && in[i + 1] == '$') {
      out += '$';
      ++i;
      continue;
    }
    if (c != '$' || i + 1 >= in.size()) {
      out += c;
      continue;
    }
    size_t start = i + 1, end;
    std::string name;
    if (in[start] == '{') {
      end = in.find('}', start);
      // Without a closing brace the dollar sign stays as text and the brace is copied in the next
      // round.
      if (end == std::string_view::npos) {
        out += c;
        continue;
      }
      name = in.substr(start + 1, end - start - 1);
      i = end;
    } else {
      end = start;
      while (end < in.size() && IsNameChar(in[end])) ++end;
      if (end == start) {
        out += c;
        continue;
      }
      name = in.substr(start, end - start);
      // One short of the end, since the ++i of the loop then lands on the character after the
      // name.
      i = end - 1;
    }
    // The inserted value is not scanned again, so a "$" inside it stays as it is.
    if (auto it = seen.find(name); it != seen.end()) out += it->second;
  }
  return out;
}

}  // namespace

core::Result<std::map<std::string, std::string>> ParseDotenv(std::string_view text) {
  std::map<std::string, std::string> out;
  int number = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = Trim(text.substr(pos, end - pos));
    size_t next = end + 1;
    ++number;
    if (line.empty() || line.front() == '#') {
      pos = next;
      continue;
    }
    // The blank is required, so "exportX=1" defines exportX.
    if (line.starts_with("export") && line.size() > 6 && IsBlank(line[6])) line = Trim(line.substr(6));
    size_t eq = line.find('=');
    std::string_view name = eq == std::string_view::npos ? line : Trim(line.substr(0, eq));
    if (eq == std::string_view::npos || name.empty()) {
      return core::Fail(core::Errorf("unexpected character \"{}\" in variable name near line {}",
                                     line.empty() ? "" : std::string(1, line.back()), number));
    }
    for (char c : name) {
      if (!IsNameChar(c)) {
        return core::Fail(core::Errorf("unexpected character \"{}\" in variable name near line {}", std::string(1, c),
                                       number));
      }
    }
    std::string_view raw = Trim(line.substr(eq + 1));
    std::string value;
    if (!raw.empty() && (raw.front() == '\'' || raw.front() == '"')) {
      // raw is a view into text, so the pointer difference below gives its offset there, and the
      // search for the closing quote can go on past the current line.
      char q = raw.front();
      // A quoted value may run over several lines: look for the closing
      // quote in the rest of the text.
      size_t valueStart = pos + (raw.data() - text.data() - pos) + 1;
      size_t close = valueStart;
      for (; close < text.size(); ++close) {
        // Escapes exist only in double quotes. A backslash as the last character of the text
        // pushes close beyond the size, which is why the check below uses ">=".
        if (q == '"' && text[close] == '\\') {
          ++close;
          continue;
        }
        if (text[close] == q) break;
      }
      if (close >= text.size()) return core::Fail(core::Errorf("unterminated quoted value near line {}", number));
      std::string_view inner = text.substr(valueStart, close - valueStart);
      // Counts the line breaks inside the value, so that later messages name the right line.
      for (char c : inner) number += c == '\n';
      if (q == '\'') {
        value = inner;
      } else {
        std::string unescaped;
        for (size_t i = 0; i < inner.size(); ++i) {
          if (inner[i] == '\\' && i + 1 < inner.size()) {
            char n = inner[++i];
            switch (n) {
              case 'n': unescaped += '\n'; break;
              case 't': unescaped += '\t'; break;
              case 'r': unescaped += '\r'; break;
              case '$': unescaped += "\\$"; break;  // kept literal by Expand
              // Covers an escaped quote and an escaped backslash: the character stays, the
              // backslash goes.
              default: unescaped += n;
            }
          } else {
            unescaped += inner[i];
          }
        }
        value = Expand(unescaped, out);
      }
      // Only a comment may follow the closing quote.
      size_t lineEnd = text.find('\n', close);
      if (lineEnd == std::string_view::npos) lineEnd = text.size();
      std::string_view rest = Trim(text.substr(close + 1, lineEnd - close - 1));
      if (!rest.empty() && rest.front() != '#') {
        return core::Fail(core::Errorf("unexpected text after quoted value near line {}", number));
      }
      // Continues after the line of the closing quote, which may be well below the line where the
      // value began.
      next = lineEnd + 1;
    } else {
      size_t hash = std::string_view::npos;
      // Starts at 1 because the test looks at raw[i - 1]. In "a#b" no blank precedes the "#", so
      // it belongs to the value.
      for (size_t i = 1; i < raw.size(); ++i) {
        if (raw[i] == '#' && IsBlank(raw[i - 1])) {
          hash = i;
          break;
        }
      }
      value = Expand(Trim(raw.substr(0, hash)), out);
    }
    // Stored after Expand has run, so "A=1" followed by "A=$A-x" gives "1-x"; a repeated name
    // keeps its last value.
    out[std::string(name)] = std::move(value);
    pos = next;
  }
  return out;
}

}  // namespace vvz::flagutil
