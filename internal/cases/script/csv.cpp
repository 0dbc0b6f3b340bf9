/*
 * Reads one CSV record from the front of a text, byte by byte, into a list of fields. The index,
 * the line number and the start of the current line move together, because error positions are
 * worked out from them. Each pass of the main loop takes one field, quoted or bare, then goes on
 * after a comma or returns at a line break or the end of the text.
 */
#include "internal/cases/script/csv.h"

namespace vvz::cases::script {

namespace {

core::Error ParseError(int line, int column, std::string_view what) {
  return core::Errorf("parse error on line {}, column {}: {}", line, column, what);
}

}  // namespace

core::Result<std::vector<std::string>> ParseCSVRecord(std::string_view text) {
  std::vector<std::string> fields;
  size_t i = 0;
  int line = 1;
  size_t line_start = 0;
  // Blank lines before the record are skipped.
  while (i < text.size() && (text[i] == '\n' || (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))) {
    i += text[i] == '\r' ? 2 : 1;
    ++line;
    line_start = i;
  }
  if (i >= text.size()) return fields;

  // Columns are counted in bytes from 1: with line_start 0, index 7 is column 8.
  auto column = [&](size_t at) { return static_cast<int>(at - line_start) + 1; };
  while (true) {
    std::string field;
    if (i < text.size() && text[i] == '"') {
      // The place of the opening quote is kept because an unclosed field is reported there, not
      // where the text ends.
      int start_line = line, start_col = column(i);
      ++i;
      while (true) {
        if (i >= text.size()) return core::Fail(ParseError(start_line, start_col, "extraneous or missing \" in quoted-field"));
        char c = text[i];
        if (c == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;  // closing quote
          break;
        }
        // Inside quotes CR LF is stored as LF alone: the CR is skipped here and the next pass adds
        // the LF.
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
          ++i;
          continue;
        }
        if (c == '\n') {
          ++line;
          line_start = i + 1;
        }
        field += c;
        ++i;
      }
      fields.push_back(std::move(field));
      if (i >= text.size()) return fields;
      if (text[i] == ',') {
        ++i;
        continue;
      }
      if (text[i] == '\n' || (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) return fields;
      return core::Fail(ParseError(line, column(i), "extraneous or missing \" in quoted-field"));
    }
    // After a trailing comma nothing is left to read, so the loop is skipped and an empty field is
    // added: "a," gives "a" and "".
    while (i < text.size() && text[i] != ',' && text[i] != '\n') {
      if (text[i] == '"') return core::Fail(ParseError(line, column(i), "bare \" in non-quoted-field"));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') break;
      field += text[i];
      ++i;
    }
    fields.push_back(std::move(field));
    if (i >= text.size() || text[i] != ',') return fields;
    ++i;
  }
}

}  // namespace vvz::cases::script
