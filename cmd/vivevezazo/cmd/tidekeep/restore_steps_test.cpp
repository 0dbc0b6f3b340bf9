// The recovery time and the SSH port of "tidekeep restore".

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cmd/vivevezazo/cmd/tidekeep/restore_time.h"

namespace vvz::cmd::vivevezazo::cmd::tidekeep {
namespace {

// The refused rows exercise both stages of the parser. The 'T' separator, the missing seconds, the
// one-digit month and the empty text fail the pattern; 2023-02-30 and 25:00:00 have the right
// shape and are refused only once their values are read.
TEST(RestoreOptions, RecoveryTargetTime) {
  struct Case {
    const char* text;
    const char* shown;  // empty: refused
  } cases[] = {
      {"2024-01-31 13:45:00", "2024-01-31 13:45:00 +0000 UTC"},
      {"2024-02-29 23:59:59.25", "2024-02-29 23:59:59.25 +0000 UTC"},
      {"2023-02-30 10:00:00", ""},
      {"2024-01-31T13:45:00", ""},
      {"2024-01-31 13:45", ""},
      {"2024-1-31 13:45:00", ""},
      {"2024-01-31 25:00:00", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseRecoveryTargetTime(c.text);
    // A refused row ends here, since the result then holds an error and no time to format.
    if (*c.shown == 0) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().Text(),
                fmt::format("parse recovery-target-time error. input: {}, correct format: 'yyyy-mm-dd hh:mm:ss'",
                            c.text));
      continue;
    }
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(FormatUTC(*t, true), c.shown);
  }
  // Without the flag the fraction is cut off, not rounded: 59.25 seconds show as 59.
  auto t = ParseRecoveryTargetTime("2024-02-29 23:59:59.25");
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatUTC(*t), "2024-02-29 23:59:59 +0000 UTC");
}

TEST(RestoreOptions, RemotePort) {
  EXPECT_EQ(ParsePort("22").value_or(-1), 22);
  // "22a" begins with a valid number, so this row holds only because the whole text must be
  // consumed; " 22" holds because leading blanks are not skipped.
  for (const char* bad : {"", "22a", "x", " 22"}) EXPECT_FALSE(ParsePort(bad)) << bad;
}

}  // namespace
}  // namespace vvz::cmd::vivevezazo::cmd::tidekeep
