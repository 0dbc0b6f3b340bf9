#pragma once
// Rendering of one table view in the three text formats: box-drawn
// tables ("table"), titled field lines ("text") and borderless
// tab-separated tables ("textTable").

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/printer/records.h"

namespace vvz::printer {

enum class Alignment { Center, Left, Right };

// The settings of one column of the box-drawn table. A maximum of zero or
// less means no maximum, a minimum of zero or less no minimum; a column
// without wrapping is never narrowed to its maximum.
struct ColumnConfig {
  int Number = 0;  // the column, counted from 1
  Alignment align = Alignment::Center;
  int WidthMin = 0;
  int WidthMax = 0;
  bool Wrap = true;
  bool operator==(const ColumnConfig&) const = default;
};

struct Config {
  // Per-column settings, used as they are when no fractions are given.
  std::vector<ColumnConfig> Columns{};
  // Fractions of the terminal width, one per column in column order. Set
  // (even to an empty list) they decide the column limits.
  std::optional<std::vector<double>> Widths{};
};

// The number of columns of the terminal on standard output, or -1 when
// standard output is no terminal or its size cannot be read.
int StdoutWidth();

// The settings of the n columns of a table for a terminal `width` columns
// wide (-1 for none): from the fractions when given, else from the
// per-column settings, else an equal share of 90 % of the width each.
std::vector<ColumnConfig> ColumnLimits(const Config& cfg, int width, int n);

// The column title as the borderless table heads it: "_" and "." (except a
// "." between digits or blanks) become blanks, surrounding blanks go, the
// rest is upper-cased; a title left empty becomes one blank.
std::string TextTableHeader(std::string_view title);

class Styler {
 public:
  explicit Styler(Config cfg = {}, std::function<int()> terminalWidth = StdoutWidth)
      : cfg_(std::move(cfg)), terminalWidth_(std::move(terminalWidth)) {}

  const Config& cfg() const { return cfg_; }
  void SetConfig(Config cfg) { cfg_ = std::move(cfg); }
  // Where the terminal width is read, anew for every table.
  void SetTerminalWidth(std::function<int()> terminalWidth) { terminalWidth_ = std::move(terminalWidth); }
  // Whether the table title is highlighted (on by default).
  void SetColors(bool on) { colors_ = on; }

  // The box-drawn table with its title box; no line break after the
  // bottom border.
  std::string StyleTable(const TableView& view) const;
  // The title line, then "TITLE: value" for every non-empty text value;
  // ends with a line break.
  std::string StyleText(const TableView& view) const;
  // The title line, then the tab-separated header and rows.
  std::string StyleTextTable(const TableView& view) const;
  // JSON is written by the printer itself.
  std::string StyleJson(const TableView&) const { return {}; }

 private:
  Config cfg_;
  std::function<int()> terminalWidth_;
  bool colors_ = true;
};

}  // namespace vvz::printer
