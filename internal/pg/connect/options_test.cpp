/*
 * Checks how ProcessOptions folds a list of options into one ConnOptions, using a table of lists
 * and expected outcomes. Two hand-made options, one that fails and one that counts its calls, show
 * that processing stops at the failure.
 */
#include <gtest/gtest.h>

#include "internal/pg/connect/connect.h"

namespace vvz::pg::connect {
namespace {

TEST(ConnOptions, ProcessOptionsAppliesInOrderAndStopsAtTheFirstFailure) {
  const core::Error bad = core::New("bad option");
  // Has to stay 0: the counting option appears only behind the failing one.
  int after_failure = 0;
  Option failing = [&](ConnOptions&) { return bad; };
  Option counting = [&](ConnOptions&) {
    ++after_failure;
    return core::Error{};
  };
  struct Case {
    const char* name;
    std::vector<Option> options;
    ConnOptions want;
    bool fails;
  } cases[] = {
      {"none", {}, {}, false},
      {"both set", {WithDBName("velha_db"), WithUserGroup("su")}, {"velha_db", "su"}, false},
      {"empty texts set nothing", {WithDBName("a"), WithDBName(""), WithUserGroup("")}, {"a", ""}, false},
      {"the later one wins", {WithUserGroup("su"), WithUserGroup("repl")}, {"", "repl"}, false},
      {"a failing option ends it", {WithDBName("a"), failing, counting}, {}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ProcessOptions(c.options);
    if (c.fails) {
      ASSERT_FALSE(got);
      // Expects the option's own error back, not one wrapped around it.
      EXPECT_EQ(got.error(), bad);
      EXPECT_EQ(after_failure, 0) << "options after the failing one ran";
      // A failed result holds no ConnOptions, so the field checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->DBName, c.want.DBName);
    EXPECT_EQ(got->UserGroup, c.want.UserGroup);
  }
}

}  // namespace
}  // namespace vvz::pg::connect
