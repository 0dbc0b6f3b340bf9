/*
 * Checks the zero time, formatting in a zone, arithmetic, and which texts the parser takes or
 * refuses. Most expected values are texts, so parsing and formatting are tested against each
 * other, and results are moved to UTC where the machine's own zone would show.
 */
#include "internal/core/time.h"

#include <gtest/gtest.h>

namespace vvz::core {
namespace {

TEST(Time, ZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.RFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.RFC3339Nano(), "0001-01-01T00:00:00Z");
  // The text must lead back to the default value, as stored documents hold the zero time in this
  // form.
  auto parsed = Time::ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->IsZero());
}

TEST(Time, FormatsInItsOwnZone) {
  // The offset is 12600 seconds, so 22:13:20 UTC is shown as 01:43:20 of the next day.
  Time t = Time::Unix(1700000000, 120000000).In(3 * 3600 + 1800);
  EXPECT_EQ(t.RFC3339(), "2023-11-15T01:43:20+03:30");
  EXPECT_EQ(t.RFC3339Nano(), "2023-11-15T01:43:20.12+03:30");
  EXPECT_EQ(t.UTC().RFC3339Nano(), "2023-11-14T22:13:20.12Z");
  // One second before 1970 must fall on the last day of 1969, which needs division that rounds
  // down.
  EXPECT_EQ(Time::Unix(-1).UTC().RFC3339(), "1969-12-31T23:59:59Z");
  EXPECT_EQ(Time::Unix(0, 1).UTC().RFC3339Nano(), "1970-01-01T00:00:00.000000001Z");
}

TEST(Time, ParseRoundTrips) {
  // These texts are already in the form RFC3339Nano writes, with no trailing zeros in the fraction
  // and Z for offset 0. Others may parse and still come back spelled differently.
  for (const char* text : {"2024-02-29T23:59:59Z", "2026-12-15T03:25:15.123456789+01:00",
                           "1999-01-01T00:00:00.5-08:00", "2262-04-11T23:47:16Z"}) {
    auto t = Time::ParseRFC3339(text);
    ASSERT_TRUE(t) << text << ": " << t.error().Text();
    EXPECT_EQ(t->RFC3339Nano(), text);
  }
  auto a = *Time::ParseRFC3339("2026-01-01T10:00:00+02:00");
  auto b = *Time::ParseRFC3339("2026-01-01T08:00:00Z");
  EXPECT_EQ(a, b) << "instants compare regardless of zone";
  // Equality ignores the offset, and so must the difference: 10:00 at +02:00 and 08:00Z are no
  // time apart.
  EXPECT_EQ(a.Sub(b), Duration());
  EXPECT_EQ(b.Add(Second * 15).Sub(b), Second * 15);
}

// What the reference reader of the layout 2006-01-02T15:04:05Z07:00 takes
// and what it refuses; want is the instant read, in UTC.
TEST(Time, ParseForms) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"2023-01-01T00:00:00Z", "2023-01-01T00:00:00Z"},
      {"2023-01-01t00:00:00Z", nullptr},
      {"2023-01-01T00:00:00z", nullptr},
      {"2023-01-01T00:00:00.5z", nullptr},
      {"2023-01-01 00:00:00Z", nullptr},
      {"2023-01-01T7:08:09Z", "2023-01-01T07:08:09Z"},
      {"2023-01-01T07:8:09Z", nullptr},
      {"2023-1-01T07:08:09Z", nullptr},
      {"2023-01-01T00:00:00,25Z", "2023-01-01T00:00:00.25Z"},
      {"2023-01-01T00:00:00.1234567891Z", "2023-01-01T00:00:00.123456789Z"},
      {"2023-01-01T00:00:00.Z", nullptr},
      {"2023-01-01T00:00:00+24:00", "2022-12-31T00:00:00Z"},
      {"2023-01-01T00:00:00-23:60", "2023-01-02T00:00:00Z"},
      {"2023-01-01T00:00:00+25:00", nullptr},
      {"2023-01-01T00:00:00+01:61", nullptr},
      {"2023-01-01T00:00:00+0100", nullptr},
      {"2023-01-01T00:00:00+01:00:00", nullptr},
      {"2023-01-01T00:00:00", nullptr},
      {"2023-01-01T00:00:00ZZ", nullptr},
      {"0000-03-01T00:00:00Z", "0000-03-01T00:00:00Z"},
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
      {"2023-02-29T00:00:00Z", nullptr},
      {"2023-13-01T00:00:00Z", nullptr},
      {"2023-01-01T24:00:00Z", nullptr},
      {"2023-01-01T23:59:60Z", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto t = Time::ParseRFC3339(c.text);
    if (c.want == nullptr) {
      // The message is built only when the check fails, and t then holds a value to print.
      EXPECT_FALSE(t) << c.text << " -> " << t->UTC().RFC3339Nano();
      continue;
    }
    // Stops the test before the next line can read a time that isn't there.
    ASSERT_TRUE(t) << c.text << ": " << t.error().Text();
    // In UTC the offset shows up in the instant: +24:00 moves the first of January to 31 December,
    // and -23:60 moves it to 2 January.
    EXPECT_EQ(t->UTC().RFC3339Nano(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace vvz::core
