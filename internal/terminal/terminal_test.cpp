/*
 * Checks that the colour helpers leave text plain off a terminal, and runs the yes/no prompt on
 * string streams. Each prompt case also counts how often the question was printed, which shows the
 * retry after a wrong word and the end of the loop when input runs out.
 */
#include "internal/terminal/terminal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

namespace vvz::terminal {
namespace {

TEST(TerminalTest, ColoursOnlyOnATerminal) {
  // On a terminal the strings would carry escape codes and the comparisons below would fail.
  if (IsTerminal()) GTEST_SKIP() << "standard output is a terminal";
  EXPECT_EQ(ColorRed("x"), "x");
  EXPECT_EQ(ColorGreen("y"), "y");
  EXPECT_EQ(SimbolOK(), "✓");
  EXPECT_EQ(SimbolError(), "✗");
}

TEST(TerminalTest, PromptAcceptsOnlyYesOrNo) {
  struct Case {
    std::string input;
    bool ok;
    bool answer;
    int asked;
  };
  std::vector<Case> cases = {
      {" YES \n", true, true, 1},     {"y\n", true, true, 1},     {"No\n", true, false, 1},
      {"\n\n  n\n", true, false, 1},  {"maybe\nyes\n", true, true, 2}, {"", false, false, 1},
      {"maybe\n", false, false, 2},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    auto got = PromtYesNo("Continue?", in, out);
    ASSERT_EQ(got.has_value(), c.ok) << c.input;
    if (c.ok) {
      EXPECT_EQ(*got, c.answer) << c.input;
    }
    std::string text = out.str();
    int asked = 0;
    // Moving pos past each match finds the next one. Input "maybe\n" gives 2: the wrong word, then
    // the question that meets the end of input.
    for (size_t pos = 0; (pos = text.find("Continue? [y/N]: ", pos)) != std::string::npos; ++pos) ++asked;
    EXPECT_EQ(asked, c.asked) << c.input;
    EXPECT_EQ(text.find("Invalid answer!") != std::string::npos, c.asked > 1) << c.input;
  }
}

}  // namespace
}  // namespace vvz::terminal
