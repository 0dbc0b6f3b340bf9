/*
 * Turns a table view into text in three layouts. For the box-drawn one, the settings first become
 * column limits for the current terminal width, the cells are wrapped to them, and only then are
 * the final widths measured and the title box, borders and rows built. That order matters, because
 * wrapping decides how wide a column ends up. The borderless layout measures its cells without
 * wrapping them, and the field list needs no widths. Widths are counted in terminal columns
 * through DisplayWidth, not in bytes.
 */
#include "internal/printer/styler.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "internal/core/strings.h"
#include "internal/printer/text_width.h"

namespace vvz::printer {

namespace {

constexpr std::string_view kTitleOn = "\x1b[107;30m";
constexpr std::string_view kTitleOff = "\x1b[0m";

// A count of zero or less gives an empty string.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(s);
  return out;
}

// Works byte by byte, so in the default C locale multi-byte letters stay as they are: "état"
// becomes "éTAT". The lambda takes an unsigned char because std::toupper is undefined for negative
// values other than EOF.
std::string Upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

std::string Align(std::string_view text, int width, Alignment align) {
  switch (align) {
    case Alignment::Left:
      return PadRight(text, width);
    case Alignment::Right: {
      // Counted in columns, so wide characters and escape sequences do not shift the right edge.
      // Text wider than the column is returned uncut.
      int pad = width - DisplayWidth(text);
      return pad > 0 ? std::string(static_cast<std::size_t>(pad), ' ') + std::string(text) : std::string(text);
    }
    case Alignment::Center:
      break;
  }
  return Center(text, width);
}

// A rule line across the columns: left joint, runs of "─" with the
// middle joint between them, right joint.
std::string Rule(const std::vector<int>& widths, std::string_view left, std::string_view mid,
                 std::string_view right) {
  std::string out(left);
  for (std::size_t k = 0; k < widths.size(); ++k) {
    if (k > 0) out.append(mid);
    // The two extra columns match the blanks WriteRow puts on either side of a cell.
    out += Repeat("─", widths[k] + 2);
  }
  out.append(right);
  return out;
}

// One row of the table: every cell's lines, vertically centred.
void WriteRow(std::string& out, const std::vector<std::vector<std::string>>& cells, const std::vector<int>& widths,
              const std::vector<ColumnConfig>& columns) {
  // widths and columns must have an entry for each cell, as all three are read by the same index.
  std::size_t height = 1;
  for (const auto& c : cells) height = std::max(height, c.size());
  for (std::size_t line = 0; line < height; ++line) {
    out += "│";
    for (std::size_t k = 0; k < cells.size(); ++k) {
      const auto& c = cells[k];
      std::size_t top = (height - c.size()) / 2;
      std::string_view text;
      if (line >= top && line - top < c.size()) text = c[line - top];
      out += ' ';
      out += Align(text, widths[k], columns[k].align);
      out += " │";
    }
    out += '\n';
  }
}

}  // namespace

int StdoutWidth() {
  if (::isatty(STDOUT_FILENO) != 1) return -1;
  struct winsize ws {};
  // A terminal that reports zero columns has not told its size, so it counts as unknown too.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return -1;
  return ws.ws_col;
}

std::vector<ColumnConfig> ColumnLimits(const Config& cfg, int width, int n) {
  std::vector<ColumnConfig> columns;
  if (n <= 0) return columns;
  // The minimum sits one below the maximum, so a computed column stays close to its share even
  // when its content is short.
  auto computed = [&](int k, int max, int min) {
    columns.push_back(ColumnConfig{.Number = k + 1, .align = Alignment::Center, .WidthMin = min, .WidthMax = max});
  };
  const double w = width;
  if (cfg.Widths) {
    std::vector<double> fractions = *cfg.Widths;
    double sum = 0;
    for (double f : fractions) sum += f;
    // Too large a sum is scaled down to 0.9: three fractions of 0.6 add up to 1.8 and become 0.3
    // each. Fractions beyond the n columns count in the sum although no column uses them.
    if (sum > 0.9) {
      for (double& f : fractions) f *= 0.9 / sum;
      sum = 0.9;
    }
    // Columns without a fraction split what is left of the 0.9: after 0.5 and 0.2, two more
    // columns get 0.1 each. The check avoids dividing by zero when no such column exists.
    int without = n - static_cast<int>(std::min<std::size_t>(fractions.size(), static_cast<std::size_t>(n)));
    double rest = without > 0 ? (0.9 - sum) / without : 0;
    for (int k = 0; k < n; ++k) {
      double f = static_cast<std::size_t>(k) < fractions.size() ? fractions[static_cast<std::size_t>(k)] : rest;
      // The cast drops the decimals, so 14.999 becomes 14. A terminal width of -1 gives 0 for
      // ordinary fractions, which means no maximum.
      int max = static_cast<int>(f * w);
      computed(k, max, max - 1);
    }
    return columns;
  }
  if (!cfg.Columns.empty()) {
    for (int k = 0; k < n; ++k) {
      // Matched by Number, not by position; the first match wins, and a column without settings
      // gets the defaults.
      auto it = std::find_if(cfg.Columns.begin(), cfg.Columns.end(),
                             [&](const ColumnConfig& c) { return c.Number == k + 1; });
      columns.push_back(it != cfg.Columns.end() ? *it : ColumnConfig{.Number = k + 1});
    }
    return columns;
  }
  // For 80 columns shared by four, 72 / 4 = 18 gives a maximum of 17 and a minimum of 16. At width
  // -1 the share is 0 and both limits turn negative, so nothing is limited.
  int share = static_cast<int>(w * 0.9 / n);
  for (int k = 0; k < n; ++k) computed(k, share - 1, share - 2);
  return columns;
}

std::string TextTableHeader(std::string_view title) {
  std::string s(title);
  std::replace(s.begin(), s.end(), '_', ' ');
  std::string out = s;
  auto digitOrBlank = [](char c) { return c == ' ' || std::isdigit(static_cast<unsigned char>(c)); };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '.') continue;
    // Neighbours are read from s, not from out, so a dot already blanked does not count as a
    // blank: "a..5" loses both dots.
    bool keep = (i == 0 || digitOrBlank(s[i - 1])) && (i + 1 == s.size() || digitOrBlank(s[i + 1]));
    if (!keep) out[i] = ' ';
  }
  std::string_view trimmed = core::Trim(out, " ");
  if (trimmed.empty()) return " ";
  return Upper(trimmed);
}

std::string Styler::StyleTable(const TableView& view) const {
  const int n = static_cast<int>(view.columns.size());
  // The width is asked for on each call, so a resized terminal is noticed. An empty function
  // counts as no terminal.
  const std::vector<ColumnConfig> columns = ColumnLimits(cfg_, terminalWidth_ ? terminalWidth_() : -1, n);

  auto wrap = [&](std::string_view text, int k) {
    const ColumnConfig& c = columns[static_cast<std::size_t>(k)];
    // A limit of 0 makes WrapHard split at line breaks only.
    return WrapHard(text, c.Wrap ? c.WidthMax : 0);
  };
  std::vector<std::vector<std::string>> header;
  for (int k = 0; k < n; ++k) header.push_back(wrap(Upper(view.columns[static_cast<std::size_t>(k)]), k));
  std::vector<std::vector<std::vector<std::string>>> rows;
  for (const auto& row : view.rows) {
    std::vector<std::vector<std::string>> cells;
    for (int k = 0; k < n; ++k) {
      // A row shorter than the header is filled up with empty cells, and cells beyond the header
      // are dropped, so WriteRow gets n cells each time.
      cells.push_back(static_cast<std::size_t>(k) < row.size() ? wrap(row[static_cast<std::size_t>(k)].text, k)
                                                               : std::vector<std::string>{""});
    }
    rows.push_back(std::move(cells));
  }

  std::vector<int> widths(static_cast<std::size_t>(n), 0);
  auto widen = [&](const std::vector<std::vector<std::string>>& cells) {
    for (std::size_t k = 0; k < cells.size(); ++k) {
      for (const auto& line : cells[k]) widths[k] = std::max(widths[k], DisplayWidth(line));
    }
  };
  widen(header);
  for (const auto& cells : rows) widen(cells);
  // Applied after measuring, so a minimum can widen a column but not cut one.
  for (std::size_t k = 0; k < widths.size(); ++k) widths[k] = std::max(widths[k], columns[k].WidthMin);

  // Each column takes its width plus two blanks and a bar; the -1 removes the last bar, which is
  // the border itself. Widths 16, 17, 16 and 16 give 65 + 12 - 1 = 76.
  int inner = -1;
  for (int w : widths) inner += w + 3;
  inner = std::max(inner, 2);

  std::string out = "┌" + Repeat("─", inner) + "┐\n";
  std::string title = "== " + view.title + " ==";
  // The title adapts to the table and not the other way round: a long one wraps into more lines.
  for (const auto& line : WrapSoft(core::Trim(title, " "), inner - 2)) {
    out += "│";
    // Switched on and off within each line so that the highlight covers the padding but not the
    // borders.
    if (colors_) out += kTitleOn;
    out += ' ';
    out += Center(line, inner - 2);
    out += ' ';
    if (colors_) out += kTitleOff;
    out += "│\n";
  }
  out += Rule(widths, "├", "┬", "┤") + "\n";
  WriteRow(out, header, widths, columns);
  const std::string between = Rule(widths, "├", "┼", "┤") + "\n";
  out += between;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (r > 0) out += between;
    WriteRow(out, rows[r], widths, columns);
  }
  out += Rule(widths, "└", "┴", "┘");
  return out;
}

std::string Styler::StyleText(const TableView& view) const {
  std::string out = view.title;
  for (const auto& row : view.rows) {
    for (std::size_t k = 0; k < row.size() && k < view.columns.size(); ++k) {
      if (!row[k].isText || row[k].text.empty()) continue;
      // The break comes before each field, so the one appended at the end closes whichever line is
      // last, even the bare title.
      out += '\n';
      out += view.columns[k];
      out += ": ";
      out += row[k].text;
    }
  }
  return out + "\n";
}

std::string Styler::StyleTextTable(const TableView& view) const {
  const std::size_t n = view.columns.size();
  std::vector<std::vector<std::vector<std::string>>> rows;
  std::vector<int> widths(n, 0);
  for (std::size_t k = 0; k < n; ++k) widths[k] = DisplayWidth(view.columns[k]);
  for (const auto& row : view.rows) {
    std::vector<std::vector<std::string>> cells;
    for (std::size_t k = 0; k < n; ++k) {
      // A missing cell becomes one empty line, just like an empty one.
      cells.push_back(SplitLines(k < row.size() ? std::string_view(row[k].text) : std::string_view()));
      for (const auto& line : cells.back()) widths[k] = std::max(widths[k], DisplayWidth(line));
    }
    rows.push_back(std::move(cells));
  }

  std::string out = view.title + "\n";
  for (std::size_t k = 0; k < n; ++k) {
    out += PadRight(TextTableHeader(view.columns[k]), widths[k]);
    out += k + 1 < n ? '\t' : ' ';
  }
  out += '\n';
  for (const auto& cells : rows) {
    std::size_t height = 1;
    for (const auto& c : cells) height = std::max(height, c.size());
    for (std::size_t line = 0; line < height; ++line) {
      for (std::size_t k = 0; k < n; ++k) {
        // Cells start at the top here, unlike in WriteRow; shorter ones are continued with padding
        // so that later columns stay in place.
        out += PadRight(line < cells[k].size() ? std::string_view(cells[k][line]) : std::string_view(), widths[k]);
        out += '\t';
      }
      out += '\n';
    }
  }
  return out;
}

}  // namespace vvz::printer
