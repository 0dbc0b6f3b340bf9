// The record of the parameters the server refused: what it keeps out of
// postgresql.conf and what it publishes.

#include "internal/keeper/param_check.h"

#include <gtest/gtest.h>

namespace vvz::keeper {
namespace {

using entities::keeper::ParameterMap;
using pgmanager::FileSettingError;

FileSettingError Refusal(std::string name, std::string value, std::string file = "/d/postgresql.conf") {
  return FileSettingError{std::move(name), std::move(value), std::move(file), 3, "setting could not be applied"};
}

std::vector<std::string> Texts(const RefusedParameters& r) {
  std::vector<std::string> out;
  for (const auto& e : r.Errors()) out.push_back(e.Message);
  return out;
}

TEST(RefusedParameters, KeptOutWhileWantedAndForgottenOnceChanged) {
  core::FakeClock clock;
  RefusedParameters r(&clock);
  const ParameterMap before{{"work_mem", "4MB"}, {"port", "5432"}};
  const ParameterMap applied{{"work_mem", "lots"}, {"Temp_Buffers", "many"}, {"port", "5432"}};
  // Two of the applied values refused in postgresql.conf (names compared
  // without case), a line of another file, a parameter the keeper did
  // not write.
  auto kept = r.Record({Refusal("work_mem", "lots"), Refusal("temp_buffers", "many"),
                        Refusal("wal_level", "x", "/d/postgresql.auto.conf"), Refusal("other", "1")},
                       applied);
  EXPECT_EQ(kept, (std::vector<std::string>{"work_mem", "temp_buffers"}));
  const auto first = r.Errors();
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[0].Message,
            "parameter work_mem = 'lots' refused by the server (setting could not be applied), kept out of "
            "postgresql.conf");
  EXPECT_EQ(first[2].Message,
            "/d/postgresql.auto.conf line 3: parameter wal_level = 'x' refused by the server (setting could not be "
            "applied)");
  EXPECT_EQ(first[0].Time, clock.Now());

  struct Case {
    const char* name;
    ParameterMap wanted;
    ParameterMap want;
  };
  const std::vector<Case> cases = {
      // Still asked for: the value before stands, or the parameter is left
      // out when none was applied before.
      {"still refused",
       {{"work_mem", "lots"}, {"temp_buffers", "many"}, {"port", "5432"}},
       {{"work_mem", "4MB"}, {"port", "5432"}}},
      // Another value is tried again: the refusal is forgotten.
      {"corrected", {{"work_mem", "8MB"}, {"temp_buffers", "many"}}, {{"work_mem", "8MB"}}},
      {"and again", {{"work_mem", "lots"}, {"temp_buffers", "many"}}, {{"work_mem", "lots"}}},
      {"no longer asked for", {{"work_mem", "lots"}}, {{"work_mem", "lots"}}},
  };
  for (const auto& c : cases) {
    clock.Advance(core::Second * 10);
    EXPECT_EQ(r.Filter(c.wanted, before), c.want) << c.name;
  }
  // Only the other file's refusal and the unknown one are left, with the
  // time they were first seen, until the next check no longer finds them.
  const auto left = r.Errors();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].Time, first[2].Time);
  clock.Advance(core::Second * 10);
  EXPECT_TRUE(r.Record({Refusal("other", "1")}, applied).empty());
  ASSERT_EQ(Texts(r).size(), 1u);
  EXPECT_EQ(r.Errors()[0].Time, first[3].Time);
  r.Record({}, applied);
  EXPECT_TRUE(r.Errors().empty());
}

}  // namespace
}  // namespace vvz::keeper
