/*
 * Checks the two text forms: Quote against literal escapes and against single code points encoded
 * here by hand, and V against one value of several kinds. The expected strings are exact, so a
 * change in escape width, letter case or separators fails.
 */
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

// Spaces other than U+0020, format characters, noncharacters, unassigned
// and private-use code points are escaped; letters, marks, numbers,
// punctuation and symbols of any script are not.
TEST(Format, QuoteEscapesWhatIsNotPrintable) {
  struct Case {
    char32_t rune;
    const char* want;  // nullptr: shown as itself
  } cases[] = {
      {0x00A0, "\\u00a0"},     {0x00AD, "\\u00ad"},     {0x200B, "\\u200b"},     {0x3000, "\\u3000"},
      {0x061C, "\\u061c"},     {0x1680, "\\u1680"},     {0x200E, "\\u200e"},     {0xFDD0, "\\ufdd0"},
      {0x0378, "\\u0378"},     {0xE000, "\\ue000"},     {0xFEFF, "\\ufeff"},     {0x0085, "\\u0085"},
      {0xE0000, "\\U000e0000"}, {0xE0001, "\\U000e0001"}, {0x10FFFF, "\\U0010ffff"}, {0xF0000, "\\U000f0000"},
      {0x00E9, nullptr},        {0x0301, nullptr},        {0x0660, nullptr},        {0x4E2D, nullptr},
      {0x20AC, nullptr},        {0x1F600, nullptr},       {0xE0100, nullptr},       {0x3001, nullptr},
  };
  for (const auto& c : cases) {
    std::string text;
    auto r = static_cast<std::uint32_t>(c.rune);
    // Encodes the rune as UTF-8: U+00E9 gives C3 A9. There is no one-byte branch, so a case below
    // 0x80 would be encoded wrongly; the smallest here is 0x85.
    if (r < 0x800) {
      text = {static_cast<char>(0xC0 | (r >> 6)), static_cast<char>(0x80 | (r & 0x3F))};
    } else if (r < 0x10000) {
      text = {static_cast<char>(0xE0 | (r >> 12)), static_cast<char>(0x80 | ((r >> 6) & 0x3F)),
              static_cast<char>(0x80 | (r & 0x3F))};
    } else {
      text = {static_cast<char>(0xF0 | (r >> 18)), static_cast<char>(0x80 | ((r >> 12) & 0x3F)),
              static_cast<char>(0x80 | ((r >> 6) & 0x3F)), static_cast<char>(0x80 | (r & 0x3F))};
    }
    std::string want = c.want ? std::string("\"") + c.want + "\"" : "\"" + text + "\"";
    EXPECT_EQ(Quote(text), want) << std::hex << r;
  }
}

TEST(Format, DefaultTextForm) {
  EXPECT_EQ(V(true), "true");
  EXPECT_EQ(V(42), "42");
  EXPECT_EQ(V(std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(V(std::vector<int>{}), "[]");
  // The entries are given as b, a but print as a, b, since std::map iterates in key order.
  EXPECT_EQ(V(std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]");
  EXPECT_EQ(V(Error()), "<nil>");
  EXPECT_EQ(V(New("boom")), "boom");
  EXPECT_EQ(V(std::optional<int>()), "<nil>");
}

}  // namespace
}  // namespace vvz::core
