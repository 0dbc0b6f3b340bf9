#pragma once
// The printer of every report the command line shows as a table, as text
// or as JSON. A command builds a list of Items, each a titled block of
// records of one declared record type (see record.h), and writes the text
// that Print returns.
//
//   auto p = printer::NewPrinter("table");
//   if (!p) return core::Errorw(p.error(), "error creating printer: {}", p.error());
//   p->WithLogger(log).WithSort("rg").WithConfig({.Widths = std::vector{0.1, 0.4, 0.2, 0.2}});
//   auto text = p->Print(items);
//
// Formats: "table" (box-drawn, column widths sized to the terminal),
// "json" (one-blank indentation, no final line break), "text" (one
// "TITLE: value" line per non-empty text field) and "textTable" (a
// borderless tab-separated table).

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/logger/logger.h"
#include "internal/printer/records.h"
#include "internal/printer/styler.h"

namespace vvz::printer {

inline constexpr std::string_view kFormatTable = "table";
inline constexpr std::string_view kFormatJSON = "json";
inline constexpr std::string_view kFormatText = "text";
inline constexpr std::string_view kFormatTextTable = "textTable";

class Printer {
 public:
  // Sets the logger unless it is null.
  Printer& WithLogger(logger::LoggerPtr log);
  // Replaces the whole table configuration.
  Printer& WithConfig(Config cfg);
  // Sorts every block's records by the field declaring this key; empty for
  // no sorting.
  Printer& WithSort(std::string field);
  // Where the terminal width comes from (standard output's by default).
  Printer& WithTerminalWidth(std::function<int()> terminalWidth);
  // Whether table titles are highlighted (on by default).
  Printer& WithColors(bool on);

  const std::string& Format() const { return format_; }
  // True for "table" and "textTable".
  bool HasTableFormat() const;

  // The text of all blocks. With a sort key the records held by value are
  // first reordered in place, for every format. Blocks without records or
  // with elements that are not records are logged at error level and
  // contribute nothing of their own; only a failed JSON encoding fails.
  core::Result<std::string> Print(std::vector<Item>& items) const;
  core::Result<std::string> Print(std::vector<Item>&& items) const { return Print(items); }

 private:
  friend core::Result<Printer> NewPrinter(std::string_view format);
  explicit Printer(std::string format);

  std::string PrintTable(const Item& item) const;
  std::string PrintText(const Item& item) const;
  std::string PrintTextTable(const Item& item) const;
  core::Result<std::string> PrintJSON(const std::vector<Item>& items) const;

  logger::LoggerPtr log_;
  Styler styler_;
  std::string format_;
  std::string field_;
};

// A printer for the format, or ErrInvalidDataFormat for a format outside
// "table", "json", "text", "textTable".
core::Result<Printer> NewPrinter(std::string_view format);

}  // namespace vvz::printer
