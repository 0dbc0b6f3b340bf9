/*
 * Round-trips a record holding an optional Duration, a plain Duration and a Time, then runs a
 * table of one-field documents through Decode to pin which spellings are accepted.
 */
#include "internal/json/json.h"

#include <gtest/gtest.h>

namespace vvz::json {
namespace {

struct Timed {
  std::optional<core::Duration> timeout;
  core::Duration tick;
  core::Time at;
};

}  // namespace

template <>
struct Describe<Timed> {
  static constexpr auto fields = std::make_tuple(Field("timeout", &Timed::timeout, OmitAbsent),
                                                 Field("tick", &Timed::tick, OmitEmpty), Field("at", &Timed::at));
};

namespace {

TEST(CoreCodecs, DurationAndTimeRoundTrip) {
  // 90 seconds and 300 milliseconds must come back as the texts 1m30s and 300ms, and the Time must
  // keep its offset and its half second.
  Timed t{core::Second * 90, core::Millisecond * 300, *core::Time::ParseRFC3339("2026-12-15T03:25:15.5+01:00")};
  EXPECT_EQ(Encode(t), R"({"timeout":"1m30s","tick":"300ms","at":"2026-12-15T03:25:15.5+01:00"})");
  auto back = Decode<Timed>(Encode(t));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->timeout, t.timeout);
  EXPECT_EQ(back->at, t.at);
  // An absent timeout and a zero tick are left out, but a zero Time is written because its codec
  // reports it as not empty.
  EXPECT_EQ(Encode(Timed{}), R"({"at":"0001-01-01T00:00:00Z"})");
}

TEST(CoreCodecs, DurationReading) {
  struct Case {
    const char* json;
    bool ok;
    core::Duration want;
  } cases[] = {
      {R"({"timeout":"60s"})", true, core::Minute},
      {R"({"timeout":0})", true, core::Duration()},
      {R"({"timeout":"\"\"5s"})", false, {}},
      {R"({"timeout":5})", false, {}},
      {R"({"timeout":"5 s"})", false, {}},
      {R"({"timeout":true})", false, {}},
      {R"({"timeout":null})", true, core::Duration()},
      {R"({"tick":null})", false, {}},
      {R"({"tick":"null"})", false, {}},
      {R"({"at":null})", false, {}},
      {R"({"at":"2026-12-15t03:25:15Z"})", false, {}},
  };
  // value_or folds an absent timeout into zero, so the rows for 0 and null both expect an empty
  // Duration.
  for (const auto& c : cases) {
    auto got = Decode<Timed>(c.json);
    ASSERT_EQ(static_cast<bool>(got), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(got->timeout.value_or(core::Duration()), c.want) << c.json;
    }
  }
}

}  // namespace
}  // namespace vvz::json
