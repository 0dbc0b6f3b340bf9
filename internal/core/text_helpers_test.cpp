/*
 * Table tests for trimming, for UTF-8 in both directions and for the text of floating-point
 * numbers. Each row pairs an input with its expected results, and edge cases such as empty text,
 * broken sequences and signed zero are rows like the others.
 */
#include <gtest/gtest.h>

#include <limits>

#include "internal/core/float_text.h"
#include "internal/core/strings.h"
#include "internal/core/utf8.h"

namespace vvz::core {
namespace {

TEST(Strings, TrimCutsOnlyTheGivenCharactersAtTheEnds) {
  struct Case {
    // The field both is what Trim gives and right what TrimRight gives, with the start left alone.
    // The cutset is a set of characters in no order; an empty one cuts nothing.
    std::string_view in, cutset, both, right;
  } cases[] = {
      {"  a b \n", " \n", "a b", "  a b"},
      {"\r\nx\r\n", "\r\n", "x", "\r\nx"},
      {"   ", " ", "", ""},
      {"", " ", "", ""},
      {"x", "", "x", "x"},
      {" \t\v\f\r\n word \t\v\f\r\n", kSpace, "word", " \t\v\f\r\n word"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Trim(c.in, c.cutset), c.both) << c.in;
    EXPECT_EQ(TrimRight(c.in, c.cutset), c.right) << c.in;
  }
  // The bytes c2 a0 are the no-break space U+00A0, which stays although the newline after it goes.
  EXPECT_EQ(TrimSpace("\t a \xc2\xa0\n"), "a \xc2\xa0");  // ASCII white space only
}

TEST(Utf8, DecodesOnlyShortestFormsAndWritesThemBack) {
  struct Case {
    std::string_view in;
    std::size_t size;  // of the sequence at the start, 0 when invalid
    char32_t rune;
  } cases[] = {
      {"A", 1, 'A'},
      {"\xc3\xa9", 2, 0xe9},
      {"\xe2\x82\xac", 3, 0x20ac},
      {"\xf0\x9f\x98\x80", 4, 0x1f600},
      {"\xf4\x8f\xbf\xbf", 4, 0x10ffff},
      {"\xc0\xaf", 0, 0},          // overlong
      {"\xe0\x80\xaf", 0, 0},      // overlong
      {"\xed\xa0\x80", 0, 0},      // surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // beyond U+10FFFF
      {"\xe2\x82", 0, 0},          // cut short
      {"\x80", 0, 0},
      {"\xff", 0, 0},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    char32_t r = 0;
    EXPECT_EQ(DecodeRune(c.in, 0, &r), c.size) << c.in;
    if (c.size == 0) continue;
    EXPECT_EQ(r, c.rune) << c.in;
    // A code point has one valid form, so writing it back must give the very bytes that were read.
    std::string back;
    AppendRune(back, r);
    EXPECT_EQ(back, c.in.substr(0, c.size));
  }
  // The byte ff can't start a sequence and takes one step, so i goes 0, 1, 2 and then 5, past the
  // three bytes of U+20AC.
  std::string text = "a\xff\xe2\x82\xac";
  std::size_t i = 0;
  EXPECT_EQ(NextRune(text, i), U'a');
  EXPECT_EQ(NextRune(text, i), kRuneError);
  EXPECT_EQ(i, 2u);
  EXPECT_EQ(NextRune(text, i), 0x20ac);
  EXPECT_EQ(i, text.size());
  // Neither a surrogate nor a value above U+10FFFF can be written, so each leaves ef bf bd, the
  // form of U+FFFD.
  std::string bad;
  AppendRune(bad, 0xd800);
  AppendRune(bad, 0x110000);
  EXPECT_EQ(bad, "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(FloatText, ShortestDigitsInEachForm) {
  const double inf = std::numeric_limits<double>::infinity();
  // Expected texts for the three forms, with the fewest digits that read back as the same double:
  // 0.1 needs one, 0.30000000000000004 needs 17. Zeros fill the places after them in the f form,
  // so 2^64 ends in 2000 and not in 1616. The g form is plain for 100000 and 0.0001, but takes an
  // exponent for 1e6 and 0.00001234.
  struct Case {
    double v;
    const char *e, *f, *g;
  } cases[] = {
      {0, "0e+00", "0", "0"},
      {-0.0, "-0e+00", "-0", "-0"},
      {1, "1e+00", "1", "1"},
      {-1, "-1e+00", "-1", "-1"},
      {0.5, "5e-01", "0.5", "0.5"},
      {0.1, "1e-01", "0.1", "0.1"},
      {100000, "1e+05", "100000", "100000"},
      {1e6, "1e+06", "1000000", "1e+06"},
      {1234567, "1.234567e+06", "1234567", "1.234567e+06"},
      {-1.5e17, "-1.5e+17", "-150000000000000000", "-1.5e+17"},
      {0.0001, "1e-04", "0.0001", "0.0001"},
      {0.00001234, "1.234e-05", "0.00001234", "1.234e-05"},
      {1e-7, "1e-07", "0.0000001", "1e-07"},
      {123.456, "1.23456e+02", "123.456", "123.456"},
      {1e21, "1e+21", "1000000000000000000000", "1e+21"},
      {18446744073709551616.0, "1.8446744073709552e+19", "18446744073709552000", "1.8446744073709552e+19"},
      {0.30000000000000004, "3.0000000000000004e-01", "0.30000000000000004", "0.30000000000000004"},
      {inf, "+Inf", "+Inf", "+Inf"},
      {-inf, "-Inf", "-Inf", "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN", "NaN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.v, 'e'), c.e) << c.v;
    EXPECT_EQ(FormatFloat(c.v, 'f'), c.f) << c.v;
    EXPECT_EQ(FormatFloat(c.v, 'g'), c.g) << c.v;
  }
}

}  // namespace
}  // namespace vvz::core
