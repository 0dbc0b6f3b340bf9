/*
 * Checks the field decoder, the row splitter and the keyword set against literal inputs, without a
 * server. Each escape case goes through both DecodeField and DecodeFieldView, so the two must
 * agree on bytes and on NULL.
 */
#include "internal/pg/copy/decode.h"

#include <gtest/gtest.h>

#include "internal/pg/copy/keywords.h"

namespace vvz::pg::copy {
namespace {

// Besides the known escapes, the table covers the limits: digits beyond the longest octal or hex
// form stay text, and unknown or cut-off escapes keep their backslash.
TEST(DecodeField, Escapes) {
  struct Case {
    std::string in;
    Field want;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"\\N", std::nullopt},
      {"\\Nx", "\\Nx"},
      {"\\101", "A"},
      {"\\0", std::string(1, '\0')},
      {"\\777", std::string(1, '\xff')},
      {"\\8", "\\8"},
      {"\\x41", "A"},
      {"\\x4", "\x04"},
      {"\\x41B", "AB"},
      {"\\xg", "\\xg"},
      {"\\q", "\\q"},
      {"end\\", "end\\"},
      {"a\\tb\\nc\\\\d\\re\\bf\\fg\\vh", "a\tb\nc\\d\re\bf\fg\vh"},
      {"\\1234", "S4"},
      {"\\\\N", "\\N"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeField(c.in), c.want) << c.in;
    std::string scratch;
    auto view = DecodeFieldView(c.in, scratch);
    // Stops the test on a mismatch, since *c.want below needs a value whenever view has one.
    ASSERT_EQ(view.has_value(), c.want.has_value()) << c.in;
    if (view) {
      EXPECT_EQ(std::string(*view), *c.want) << c.in;
    }
  }
}

TEST(DecodeField, ViewOfPlainFieldIsTheInput) {
  std::string scratch;
  std::string_view in = "no escapes here at all, long enough to allocate";
  auto v = DecodeFieldView(in, scratch);
  ASSERT_TRUE(v);
  // Equal pointers prove that nothing was copied; equal text would not.
  EXPECT_EQ(v->data(), in.data());
  EXPECT_TRUE(scratch.empty());
}

TEST(ParseRow, SplitsAndTrims) {
  EXPECT_EQ(ParseRow("a\tb\\tc\t\\N\r\n"), (std::vector<Field>{"a", "b\tc", std::nullopt}));
  EXPECT_EQ(ParseRow("a\t\r\n"), (std::vector<Field>{"a", ""}));
  EXPECT_EQ(ParseRow(""), (std::vector<Field>{""}));
  EXPECT_EQ(ParseRow("\t\t"), (std::vector<Field>{"", "", ""}));
  EXPECT_EQ(ParseRow("x\n\n\r"), (std::vector<Field>{"x"}));
}

TEST(Keywords, Membership) {
  // An exact count, so adding or removing a distinct word in the list means changing this number
  // too.
  EXPECT_EQ(KeywordCount(), 826u);
  for (auto w : {"select", "SELECT", "Select", "analyse", "attach", "ada", "json_table", "system_user", "a",
                 "zone", "xmlvalidate", "year", "yes", "abort"}) {
    EXPECT_TRUE(IsKeyword(w)) << w;
  }
  for (auto w : {"selected", "", "my_column", "shard"}) EXPECT_FALSE(IsKeyword(w)) << w;
}

}  // namespace
}  // namespace vvz::pg::copy
