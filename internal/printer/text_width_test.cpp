/*
 * Checks the measuring, wrapping and padding of text with small literal cases. They mix plain
 * ASCII with wide characters, combining marks, escape sequences and invalid bytes, where byte
 * count and terminal width differ.
 */
#include "internal/printer/text_width.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vvz::printer {
namespace {

TEST(DisplayWidth, CountsTerminalColumns) {
  struct Case {
    std::string text;
    int width;
  };
  // The tick is not in the wide table and counts one, so "✓ done" is 6. In the hyperlink case both
  // OSC sequences count nothing and only "link" remains.
  for (const auto& c : std::vector<Case>{{"", 0},
                                         {"abc", 3},
                                         {"✓ done", 6},
                                         {"日本語", 6},
                                         {"한글", 4},
                                         {"e\xcc\x81", 1},  // e with a combining accent
                                         {"\x1b[107;30mab\x1b[0m", 2},
                                         {"\x1b]8;;http://x\x07link\x1b]8;;\x07", 4},
                                         {"\xff\xfe", 2},  // invalid bytes count one each
                                         {"😀", 2}}) {
    EXPECT_EQ(DisplayWidth(c.text), c.width) << c.text;
  }
}

TEST(WrapHard, Lines) {
  struct Case {
    std::string name, text;
    int width;
    std::vector<std::string> want;
  };
  // With line breaks, "short" fits and is kept, while "much longer line" is refilled: "much" plus
  // a blank leaves one column for the "l", and "onger" fills 5 of 6, so "line" starts afresh.
  for (const auto& c : std::vector<Case>{
           {"fits", "a  b", 4, {"a  b"}},
           {"no limit", "a very long line", 0, {"a very long line"}},
           {"negative limit", "a very long line", -2, {"a very long line"}},
           {"words fill lines", "aa bb cc dd", 5, {"aa bb", "cc dd"}},
           {"runs of blanks collapse", "aa   bb\tcc", 5, {"aa bb", "cc"}},
           {"a word is continued where the line is full", "abc defgh", 6, {"abc de", "fgh"}},
           {"no blank ends a line", "abcd efgh", 5, {"abcd", "efgh"}},
           {"a long word is cut", "0123456789", 4, {"0123", "4567", "89"}},
           {"line breaks stay", "short\nmuch longer line", 6, {"short", "much l", "onger", "line"}},
           {"wide characters are not split", "日本語", 5, {"日本", "語"}},
           {"blank line wider than the limit", "      ", 3, {""}},
           {"empty", "", 3, {""}},
       }) {
    EXPECT_EQ(WrapHard(c.text, c.width), c.want) << c.name;
  }
}

TEST(WrapSoft, MovesWordsWhole) {
  // The hard version would give "abc de" and "fgh" for the same text.
  EXPECT_EQ(WrapSoft("abc defgh", 6), (std::vector<std::string>{"abc", "defgh"}));
  EXPECT_EQ(WrapSoft("ab 0123456789", 4), (std::vector<std::string>{"ab", "0123", "4567", "89"}));
  EXPECT_EQ(WrapSoft("fits", 4), (std::vector<std::string>{"fits"}));
}

TEST(Padding, ByDisplayWidth) {
  // "日本" takes 4 of the 6 columns, so two blanks are added although it is already 6 bytes long.
  EXPECT_EQ(PadRight("日本", 6), "日本  ");
  EXPECT_EQ(PadRight("toolong", 3), "toolong");
  EXPECT_EQ(Center("ab", 5), " ab  ");
  EXPECT_EQ(Center("ab", 6), "  ab  ");
  // Only "ab" counts, which leaves one blank on each side, outside the sequences.
  EXPECT_EQ(Center("\x1b[1mab\x1b[0m", 4), " \x1b[1mab\x1b[0m ");
}

}  // namespace
}  // namespace vvz::printer
