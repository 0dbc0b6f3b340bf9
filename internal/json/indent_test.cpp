/*
 * Compares the output of Indent with exact expected text for valid values, using a two-blank
 * indent, then checks that malformed input is refused.
 */
#include "internal/json/indent.h"

#include <gtest/gtest.h>

namespace vvz::json {
namespace {

TEST(Indent, KeepsTextAndOrderOfTheStoredValue) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {R"({"b":1,"a":[1,2]})", "{\n  \"b\": 1,\n  \"a\": [\n    1,\n    2\n  ]\n}"},
      // number texts, escapes and blanks inside strings stay as written
      {" \n{ \"n\" : 12345678901234567890123, \"f\":1.50e+3, \"s\":\"a \\\" b\\u003c , :{\" }",
       "{\n  \"n\": 12345678901234567890123,\n  \"f\": 1.50e+3,\n  \"s\": \"a \\\" b\\u003c , :{\"\n}"},
      {R"({"e":{},"a":[ ],"x":[{}]})", "{\n  \"e\": {},\n  \"a\": [],\n  \"x\": [\n    {}\n  ]\n}"},
      {"  42 \n", "42 \n"},  // white space before dropped, after kept
      {"\"text\"", "\"text\""},
  };
  for (const auto& c : cases) {
    auto got = Indent(c.in, "  ");
    // A failed result ends the test here, before the next line dereferences it.
    ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // The whole text is validated before anything is written, so a trailing word fails just as a
  // cut-off object does.
  for (std::string bad : {"", "not json", "{\"a\":1} tail", "{\"a\":"}) EXPECT_FALSE(Indent(bad, "  ")) << bad;
}

}  // namespace
}  // namespace vvz::json
