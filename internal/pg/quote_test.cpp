/*
 * Checks the quoting functions by exact output and PostgresBool by value or error text. Names also
 * go through QI and back through QU, so the two must stay inverse for every row. Literals are
 * compared in one direction only.
 */
#include "internal/pg/quote.h"

#include <gtest/gtest.h>

namespace vvz::pg {
namespace {

TEST(Quote, Identifiers) {
  struct {
    std::string in, want;
  } cases[] = {
      {"public", "public"},       {"t_1", "t_1"},         {"", ""},
      {"1abc", "1abc"},           {"select", "select"},   {"Table", "\"Table\""},
      {"a b", "\"a b\""},         {"a-b", "\"a-b\""},     {"é", "\"é\""},
      {"a\"b", "\"a\"\"b\""},     {"x;drop", "\"x;drop\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QI(c.in), c.want) << c.in;
    EXPECT_EQ(QU(QI(c.in)), c.in) << c.in;
  }
  EXPECT_EQ(QU("\"a\"\"b\""), "a\"b");
  EXPECT_EQ(QU("plain"), "plain");
  EXPECT_EQ(MakeFullTableName("public", "My Table"), "public.\"My Table\"");
}

TEST(Quote, Literals) {
  EXPECT_EQ(QL("it's"), "'it''s'");
  EXPECT_EQ(QL("a\\b"), "E'a\\\\b'");
  // The input is a\'b; its backslash and its quote are each doubled.
  EXPECT_EQ(QL("a\\'b"), "E'a\\\\''b'");
  EXPECT_EQ(QL(""), "''");
  EXPECT_EQ(QL("'; drop table x; --"), "'''; drop table x; --'");
}

TEST(Quote, PostgresBool) {
  for (auto t : {"yes", "true", "1", "on"}) EXPECT_EQ(PostgresBool(t).ToBool(), true) << t;
  for (auto f : {"no", "false", "0", "off"}) EXPECT_EQ(PostgresBool(f).ToBool(), false) << f;
  for (auto bad : {"TRUE", "t", "", "On "}) {
    auto r = PostgresBool(bad).ToBool();
    // ASSERT rather than EXPECT, because the next line reads the error, which a successful result
    // does not hold.
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), std::string("invalid postgres bool value: ") + bad);
  }
}

}  // namespace
}  // namespace vvz::pg
