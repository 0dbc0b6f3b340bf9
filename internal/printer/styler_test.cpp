/*
 * Checks the column limits as numbers and the three text layouts as exact output. Terminal widths
 * come from lambdas passed to the Styler, so the box-drawn cases do not depend on where the tests
 * run. A width of -1 stands for no terminal and leaves the columns as wide as their content, which
 * keeps the expected tables small. Where single lines are compared, the line count is asserted
 * first, because the indexing after it relies on that count.
 */
#include "internal/printer/styler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/printer/test_records.h"
#include "internal/printer/text_width.h"

namespace vvz::printer {
namespace {

// The two limits of each column as parallel lists, so that one comparison covers a whole table.
struct Limits {
  std::vector<int> max, min;
  bool operator==(const Limits&) const = default;
};

// Keeps only the maximum and minimum; number, alignment and wrapping are not compared through this
// helper.
Limits LimitsOf(const Config& cfg, int width, int n) {
  Limits out;
  for (const auto& c : ColumnLimits(cfg, width, n)) {
    out.max.push_back(c.WidthMax);
    out.min.push_back(c.WidthMin);
  }
  return out;
}

// Sets Widths even for an empty list, which takes the fractions branch of ColumnLimits, whereas a
// default Config takes the equal share.
Config Fractions(std::vector<double> f) { return Config{.Widths = std::move(f)}; }

TEST(ColumnLimits, FromTerminalWidth) {
  // The expected limits are written as maxima first, then minima. Computed minima are one lower
  // than the maxima, also when that makes them negative.
  struct Case {
    std::string name;
    Config cfg;
    int width, n;
    Limits want;
  };
  const std::vector<double> backup{0.15, 0.15, 0.15, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05};
  for (const auto& c : std::vector<Case>{
           {"equal shares of 90 %", {}, 80, 4, {{17, 17, 17, 17}, {16, 16, 16, 16}}},
           {"status report fractions", Fractions({0.1, 0.4, 0.2, 0.2}), 100, 4, {{10, 40, 20, 20}, {9, 39, 19, 19}}},
           {"sum of 1.8 is halved", Fractions({0.6, 0.6, 0.6}), 100, 3, {{30, 30, 30}, {29, 29, 29}}},
           // 0.15 each for the two columns left, a hair under in floating
           // point: 14.999... columns of 100.
           {"the rest shared by columns without fraction", Fractions({0.2, 0.2, 0.2}), 100, 5,
            {{20, 20, 20, 14, 14}, {19, 19, 19, 13, 13}}},
           {"the rest shared, exact", Fractions({0.5, 0.2}), 100, 4, {{50, 20, 10, 10}, {49, 19, 9, 9}}},
           {"nothing left for the others", Fractions({0.5, 0.5}), 100, 3, {{45, 45, 0}, {44, 44, -1}}},
           {"fractions beyond the columns ignored", Fractions({0.3, 0.3, 0.3}), 100, 2, {{30, 30}, {29, 29}}},
           {"an empty list shares 90 %", Fractions({}), 100, 3, {{30, 30, 30}, {29, 29, 29}}},
           // Summed in floating point the backup list is just above 0.9 and
           // rescaled, so 0.15 of 200 columns comes out at 29, not 30.
           {"backup list rescaled", Fractions(backup), 200, 12,
            {{29, 29, 29, 9, 9, 9, 9, 9, 9, 9, 9, 9}, {28, 28, 28, 8, 8, 8, 8, 8, 8, 8, 8, 8}}},
           {"no terminal", {}, -1, 3, {{-1, -1, -1}, {-2, -2, -2}}},
           {"no terminal with fractions", Fractions({0.1, 0.4}), -1, 2, {{0, 0}, {-1, -1}}},
       }) {
    EXPECT_EQ(LimitsOf(c.cfg, c.width, c.n), c.want) << c.name;
  }
}

TEST(ColumnLimits, ColumnSettingsUsedAsGiven) {
  Config cfg{.Columns = {{.Number = 2, .align = Alignment::Left, .WidthMin = 3, .WidthMax = 5}}};
  auto columns = ColumnLimits(cfg, 80, 3);
  ASSERT_EQ(columns.size(), 3u);
  // Columns 1 and 3 are not listed and get default settings under their own number, so they have
  // no limits.
  EXPECT_EQ(columns[0], (ColumnConfig{.Number = 1}));
  EXPECT_EQ(columns[1], cfg.Columns[0]);
  EXPECT_EQ(columns[2], (ColumnConfig{.Number = 3}));
  // Fractions win over the settings.
  cfg.Widths = std::vector<double>{0.5};
  // One fraction for three columns: the first gets 0.5 * 80 = 40, the others share the remaining
  // 0.4, and 0.2 * 80 = 16 with a minimum of 15.
  columns = ColumnLimits(cfg, 80, 3);
  EXPECT_EQ(columns[0].WidthMax, 40);
  EXPECT_EQ(columns[1], (ColumnConfig{.Number = 2, .WidthMin = 15, .WidthMax = 16}));
}

TEST(StyleTable, EightyColumnsFourColumns) {
  // Each column wraps above 17 characters and is at least 16 wide.
  TableView view{"t",
                 {"a", "b", "c", "d"},
                 {{{"x", true}, {"0123456789abcdefXYZ0123456789abcdefXY", true}, {"", true}, {"y", true}}}};
  Styler styler({}, [] { return 80; });
  std::string out = styler.StyleTable(view);
  auto lines = SplitLines(out);
  // Top border, title, rule, header and rule make five lines, the row takes three and the bottom
  // border is the ninth. The row has three lines because its second cell is 37 characters long and
  // is cut into 17, 17 and 3.
  ASSERT_EQ(lines.size(), 9u) << out;
  EXPECT_EQ(lines[0], "┌" + std::string() + [] {
    std::string s;
    // The second column reaches its maximum of 17, the others stay at their minimum of 16. Each
    // column adds two blanks and a bar, less the last bar, which gives 76.
    for (int i = 0; i < 16 + 17 + 16 + 16 + 4 * 3 - 1; ++i) s += "─";
    return s;
  }() + "┐");
  // In 16 columns a single letter leaves 15 blanks, 7 on the left and 8 on the right, besides the
  // blank next to each bar.
  EXPECT_EQ(lines[3], "│        A         │         B         │        C         │        D         │");
  EXPECT_EQ(lines[5], "│                  │ 0123456789abcdefX │                  │                  │");
  // One-line cells in a row of three sit on the middle line.
  EXPECT_EQ(lines[6], "│        x         │ YZ0123456789abcde │                  │        y         │");
  EXPECT_EQ(lines[7], "│                  │        fXY        │                  │                  │");
  // Compared in columns, since the box characters take several bytes each.
  for (const auto& line : lines) EXPECT_EQ(DisplayWidth(line), DisplayWidth(lines[0])) << line;
}

TEST(StyleTable, TitleWiderThanTheTableWraps) {
  // Words of the title move to the next line whole.
  TableView view{"a long title", {"key"}, {{{"value1", true}}}};
  // Without a terminal the column is as wide as "value1", so the title has 6 columns. "== a" fits,
  // but adding "long" would need 9, so it moves down.
  Styler styler({}, [] { return -1; });
  EXPECT_EQ(styler.StyleTable(view),
            "┌────────┐\n"
            "│\x1b[107;30m  == a  \x1b[0m│\n"
            "│\x1b[107;30m  long  \x1b[0m│\n"
            "│\x1b[107;30m title  \x1b[0m│\n"
            "│\x1b[107;30m   ==   \x1b[0m│\n"
            "├────────┤\n"
            "│  KEY   │\n"
            "├────────┤\n"
            "│ value1 │\n"
            "└────────┘");
}

TEST(StyleTable, TitleWithoutColors) {
  TableView view{"t", {"key"}, {{{"v", true}}}};
  Styler styler({}, [] { return -1; });
  // Without the escape sequences the blanks around each title line show plainly. The column is 3
  // wide, so "== t" with its 4 columns is split as well.
  styler.SetColors(false);
  EXPECT_EQ(styler.StyleTable(view),
            "┌─────┐\n"
            "│ ==  │\n"
            "│  t  │\n"
            "│ ==  │\n"
            "├─────┤\n"
            "│ KEY │\n"
            "├─────┤\n"
            "│  v  │\n"
            "└─────┘");
}

TEST(StyleTable, AlignmentOfGivenColumns) {
  TableView view{"t",
                 {"left", "right", "mid"},
                 {{{"a", true}, {"b", true}, {"1\n2\n3", true}}}};
  // The third column has no entry and falls back to centring. The entries set no limits, so the
  // columns keep the width of their content although the terminal has 80 columns.
  Config cfg{.Columns = {{.Number = 1, .align = Alignment::Left}, {.Number = 2, .align = Alignment::Right}}};
  std::string out = Styler(cfg, [] { return 80; }).StyleTable(view);
  auto lines = SplitLines(out);
  ASSERT_EQ(lines.size(), 9u) << out;
  // The line breaks in the third cell make the row three lines high, which leaves "a" and "b" on
  // its middle line.
  EXPECT_EQ(lines[5], "│      │       │  1  │");
  EXPECT_EQ(lines[6], "│ a    │     b │  2  │");
  EXPECT_EQ(lines[7], "│      │       │  3  │");
}

TEST(TextTableHeader, Rewrites) {
  struct Case {
    std::string in, want;
  };
  // A dot stays when each side is a digit, a blank or the end of the title, so "." survives alone
  // while "a." loses it. A lone "_" is trimmed to nothing and comes back as one blank.
  for (const auto& c : std::vector<Case>{{"REVISION ID", "REVISION ID"},
                                         {"replication_group", "REPLICATION GROUP"},
                                         {"user.name", "USER NAME"},
                                         {"v1.2", "V1.2"},
                                         {"1.2", "1.2"},
                                         {"size .5", "SIZE .5"},
                                         {"a.", "A"},
                                         {".", "."},
                                         {"_", " "},
                                         {"  _x_  ", "X"},
                                         {"", " "},
                                         {"état", "éTAT"}}) {
    EXPECT_EQ(TextTableHeader(c.in), c.want) << c.in;
  }
}

TEST(StyleText, OnlyNonEmptyTexts) {
  // The column B values are not marked as text and are skipped although they are filled; the first
  // row adds nothing at all.
  TableView view{"title", {"A", "B", "C"}, {{{"", true}, {"1", false}, {"", true}}, {{"x", true}, {"2", false}, {"y", true}}}};
  EXPECT_EQ(Styler().StyleText(view), "title\nA: x\nC: y\n");
  // With no value to show, only the title line remains.
  TableView blank{"title", {"A"}, {{{"", true}}, {{"", true}}}};
  EXPECT_EQ(Styler().StyleText(blank), "title\n");
}

TEST(StyleTextTable, WideCharactersAndEscapes) {
  TableView view{"", {"NAME", "X"}, {{{"日本", true}, {"\x1b[31mred\x1b[0m", true}}, {{"ab", true}, {"", true}}}};
  // The empty title still takes a line. "日本" fills the 4 columns of "NAME" without padding, and
  // the coloured "red" counts 3, so "X" is padded to 3. The header ends in a blank, the rows in a
  // tab.
  EXPECT_EQ(Styler().StyleTextTable(view),
            "\n"
            "NAME\tX   \n"
            "日本\t\x1b[31mred\x1b[0m\t\n"
            "ab  \t   \t\n");
}

}  // namespace
}  // namespace vvz::printer
