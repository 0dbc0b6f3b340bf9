#include "internal/core/format.h"

#include <gtest/gtest.h>

namespace vvz::core {
namespace {

TEST(Format, Quote) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"tab\tnl\ncr\r", "\"tab\\tnl\\ncr\\r\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

TEST(Format, DefaultTextForm) {
  EXPECT_EQ(V(true), "true");
  EXPECT_EQ(V(42), "42");
  EXPECT_EQ(V(std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(V(std::vector<int>{}), "[]");
  EXPECT_EQ(V(std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]");
  EXPECT_EQ(V(Error()), "<nil>");
  EXPECT_EQ(V(New("boom")), "boom");
  EXPECT_EQ(V(std::optional<int>()), "<nil>");
}

}  // namespace
}  // namespace vvz::core
