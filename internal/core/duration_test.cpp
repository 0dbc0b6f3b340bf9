/*
 * Checks the text form of durations in both directions, then rounding and unit conversion. Tables
 * pair exact texts with values built from the unit constants, and accepted input is also printed
 * and parsed again.
 */
#include "internal/core/duration.h"

#include <gtest/gtest.h>

namespace vvz::core {
namespace {

// Covers each unit below a second, zero parts that must stay ("1h0m0s"), and both ends of the
// range, whose last digits differ because the minimum's magnitude is one larger.
TEST(Duration, String) {
  struct Case {
    Duration d;
    const char* text;
  } cases[] = {
      {Duration(), "0s"},
      {Nanosecond * 10, "10ns"},
      {Nanosecond * 1500, "1.5\xc2\xb5s"},
      {Millisecond * 300, "300ms"},
      {Second + Millisecond * 500, "1.5s"},
      {Minute, "1m0s"},
      {Hour, "1h0m0s"},
      {Hour * 72 + Minute * 3 + Millisecond * 500, "72h3m0.5s"},
      {-(Second * 2), "-2s"},
      {Duration::FromNanos(INT64_MIN), "-2562047h47m16.854775808s"},
      {Duration::FromNanos(INT64_MAX), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.d.String(), c.text);
}

TEST(Duration, ParseAccepts) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"0", Duration()},
      {"-0", Duration()},
      {"1h0m0s", Hour},
      {"1.5s", Second + Millisecond * 500},
      {"300ms", Millisecond * 300},
      {"1.5us", Nanosecond * 1500},
      {"1.5\xc2\xb5s", Nanosecond * 1500},
      {"+5m", Minute * 5},
      {"-1m30s", -(Second * 90)},
      {".5s", Millisecond * 500},
      {"1h2m3.004005006s", Hour + Minute * 2 + Second * 3 + Nanosecond * 4005006},
      {"2562047h47m16.854775807s", Duration::FromNanos(INT64_MAX)},
  };
  for (const auto& c : cases) {
    auto got = Duration::Parse(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
    // The printed text may differ from the input, as "1.5us" prints with the micro sign, so the
    // round trip compares values.
    if (c.want != Duration()) {
      EXPECT_EQ(*Duration::Parse(got->String()), c.want) << "round trip of " << c.text;
    }
  }
}

TEST(Duration, ParseRefuses) {
  // Among these, "1..5s" fails because its second point stands where a unit is due, and "3000000h"
  // because it exceeds the 64-bit range.
  for (const char* text : {"", "5", "1.5", "s", "1x", "1h-1m", ".s", "3000000h", "1..5s", " 1s"}) {
    auto got = Duration::Parse(text);
    EXPECT_FALSE(got) << "accepted " << text;
  }
  EXPECT_EQ(Duration::Parse("5").error().Text(), "time: missing unit in duration \"5\"");
  EXPECT_EQ(Duration::Parse("1x").error().Text(), "time: unknown unit \"x\" in duration \"1x\"");
}

TEST(Duration, Arithmetic) {
  Duration d = Hour + Minute * 30;
  EXPECT_DOUBLE_EQ(d.Hours(), 1.5);
  EXPECT_DOUBLE_EQ(d.Minutes(), 90);
  EXPECT_EQ(d.Milliseconds(), 5400000);
  // 1.5s lies exactly halfway between two multiples: rounding moves away from zero on either side,
  // while truncating gives 1s.
  EXPECT_EQ((Second * 3 / 2).Round(Second), Second * 2);
  EXPECT_EQ((-(Second * 3) / 2).Round(Second), -(Second * 2));
  EXPECT_EQ((Second * 3 / 2).Truncate(Second), Second);
  EXPECT_EQ((-Second).Abs(), Second);
  EXPECT_EQ(Duration(std::chrono::milliseconds(250)), Millisecond * 250);
}

}  // namespace
}  // namespace vvz::core
