/*
 * Lays out JSON text in one pass over its characters, without building a value tree. Validate runs
 * first, so the loop can rely on closed strings and balanced brackets. The line break after an
 * opening bracket waits until the next character that is not white space shows whether the
 * container is empty.
 */
#include "internal/json/indent.h"

#include "internal/json/text.h"

namespace vvz::json {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void NewLine(std::string& out, std::string_view indent, int depth) {
  out += '\n';
  for (int i = 0; i < depth; ++i) out += indent;
}

}  // namespace

core::Result<std::string> Indent(std::string_view text, std::string_view indent) {
  if (auto err = Validate(text)) return core::Fail(err);
  size_t begin = 0, end = text.size();
  while (begin < end && IsSpace(text[begin])) ++begin;
  while (end > begin && IsSpace(text[end - 1])) --end;

  std::string out;
  out.reserve(text.size() * 2);
  int depth = 0;
  bool opened = false;  // a '{' or '[' whose first element is not yet seen
  bool inString = false, escaped = false;
  for (size_t i = begin; i < end; ++i) {
    const char c = text[i];
    if (inString) {
      out += c;
      // The character after a backslash is copied untested, so an escaped quote does not end the
      // string.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (IsSpace(c)) continue;
    const bool closing = c == '}' || c == ']';
    // In [[1]] the second bracket lands here, goes to depth 1, then sets opened again below.
    if (opened && !closing) {
      opened = false;
      NewLine(out, indent, ++depth);
    }
    switch (c) {
      case '{':
      case '[':
        opened = true;
        out += c;
        break;
      case ',':
        out += c;
        NewLine(out, indent, depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        // An empty container never raised depth, so it must not lower it.
        if (opened) opened = false;
        else NewLine(out, indent, --depth);
        out += c;
        break;
      case '"':
        inString = true;
        out += c;
        break;
      default:
        out += c;
    }
  }
  out.append(text.substr(end));
  return out;
}

}  // namespace vvz::json
