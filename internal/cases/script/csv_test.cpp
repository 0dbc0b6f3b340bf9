/*
 * Checks ParseCSVRecord with two tables: texts with the fields they must give, and malformed texts
 * with the exact error, position included.
 */
#include "internal/cases/script/csv.h"

#include <gtest/gtest.h>

namespace vvz::cases::script {
namespace {

TEST(ParseCSVRecord, Records) {
  using Strings = std::vector<std::string>;
  struct TestCase {
    std::string text;
    Strings want;
  };
  // A trailing comma adds an empty field, and a pair of quotes alone is one empty field, whereas
  // an empty text gives no field at all.
  const std::vector<TestCase> cases = {
      {"", {}},
      {"select 1", {"select 1"}},
      {"select 1, 2", {"select 1", " 2"}},
      {"shard-1,shard-2,", {"shard-1", "shard-2", ""}},
      {"\"select 1, 2\"", {"select 1, 2"}},
      {"\"select \"\"Col\"\" from t\",select 2", {"select \"Col\" from t", "select 2"}},
      {"\"select\n1\",x", {"select\n1", "x"}},
      {"select 1\nselect 2", {"select 1"}},
      {"select 1\r\nselect 2", {"select 1"}},
      {"\n\nselect 1", {"select 1"}},
      {"\"\"", {""}},
  };
  for (const auto& tc : cases) {
    auto got = ParseCSVRecord(tc.text);
    ASSERT_TRUE(got) << tc.text << ": " << got.error().Text();
    EXPECT_EQ(*got, tc.want) << tc.text;
  }
}

TEST(ParseCSVRecord, Errors) {
  struct TestCase {
    std::string text, want;
  };
  // The bare quote after "select " is the 8th byte, hence column 8. An unclosed quote is reported
  // at its opening, column 1, and a stray b behind a closing quote at its own place, column 4.
  const std::vector<TestCase> cases = {
      {"select \"x\"", "parse error on line 1, column 8: bare \" in non-quoted-field"},
      {"\"select 1", "parse error on line 1, column 1: extraneous or missing \" in quoted-field"},
      {"\"a\"b", "parse error on line 1, column 4: extraneous or missing \" in quoted-field"},
  };
  for (const auto& tc : cases) {
    auto got = ParseCSVRecord(tc.text);
    ASSERT_FALSE(got) << tc.text;
    EXPECT_EQ(got.error().Text(), tc.want) << tc.text;
  }
}

}  // namespace
}  // namespace vvz::cases::script
