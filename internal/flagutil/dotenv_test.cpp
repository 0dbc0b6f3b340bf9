/*
 * Runs ParseDotenv on one text that mixes the accepted forms, then on four malformed ones.
 */
#include "internal/flagutil/dotenv.h"

#include <gtest/gtest.h>

namespace vvz::flagutil {
namespace {

TEST(ParseDotenv, Forms) {
  auto m = ParseDotenv(
      "# comment\n"
      "\n"
      "A=plain value # trailing comment\n"
      "export B = 'single $A \\n'\n"
      "C=\"double $A\\tand ${B}\"\n"
      "D=$A-x\n"
      "E=\n"
      "F=\"two\nlines\"\n"
      "G=a#b\n");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->at("A"), "plain value");
  EXPECT_EQ(m->at("B"), "single $A \\n");
  // ${B} brings in the text of B unchanged: its "$A" is not expanded a second time.
  EXPECT_EQ(m->at("C"), "double plain value\tand single $A \\n");
  EXPECT_EQ(m->at("D"), "plain value-x");
  EXPECT_EQ(m->at("E"), "");
  EXPECT_EQ(m->at("F"), "two\nlines");
  EXPECT_EQ(m->at("G"), "a#b");
}

TEST(ParseDotenv, Malformed) {
  // In order: no "=", no closing quote, a blank inside the name, and text after the closing quote.
  for (const char* text : {"NOVALUE\n", "A=\"open\n", "BAD NAME=1\n", "A='x' trailing\n"}) {
    EXPECT_FALSE(ParseDotenv(text)) << text;
  }
}

}  // namespace
}  // namespace vvz::flagutil
