/*
 * Pins the repair field's check and update against the same inputs, always for keeper_1, and then
 * the keeper-name pattern's accepted and refused forms.
 */
#include "internal/keeper/util/util.h"

#include <gtest/gtest.h>

namespace vvz::keeper::util {
namespace {

TEST(RepairField, CheckAndUpdate) {
  const auto ctx = core::Context::Background();
  struct Case {
    const char* value;
    bool must_repair;
    const char* updated;
  };
  // The first two rows differ on purpose: an empty value means no open request, while an empty
  // array is a request nobody has completed.
  const Case cases[] = {
      {"", false, ""},
      {"[]", true, R"(["keeper_1"])"},
      {R"(["keeper_2"])", true, R"(["keeper_2","keeper_1"])"},
      // Present already: the value comes back byte for byte.
      {R"([ "keeper_2" , "keeper_1" ])", false, R"([ "keeper_2" , "keeper_1" ])"},
  };
  for (const auto& c : cases) {
    auto must = CheckRepairMode(ctx, c.value, "keeper_1");
    ASSERT_TRUE(must) << c.value;
    EXPECT_EQ(*must, c.must_repair) << c.value;
    auto updated = UpdateRepairMode(ctx, c.value, "keeper_1");
    ASSERT_TRUE(updated) << c.value;
    EXPECT_EQ(*updated, c.updated) << c.value;
  }
  // An object, an array of numbers, plain text and an unclosed array must fail in both functions.
  for (const char* bad : {"{}", "[1, 2]", "not json", R"(["a")"}) {
    auto must = CheckRepairMode(ctx, bad, "keeper_1");
    ASSERT_FALSE(must) << bad;
    // Searching backwards from position 0 can only match at the start, so this tests the prefix.
    EXPECT_EQ(must.error().Text().rfind("unmarshal repair mode key error: ", 0), 0u) << must.error().Text();
    auto updated = UpdateRepairMode(ctx, bad, "keeper_1");
    ASSERT_FALSE(updated) << bad;
    EXPECT_EQ(updated.error().Text().rfind("unmarshal repair mode key error: ", 0), 0u);
  }
}

TEST(KeeperName, Pattern) {
  for (const char* ok : {"keeper_1", "k", "0", "a_b_9"}) EXPECT_TRUE(IsValidKeeperName(ok)) << ok;
  // The trailing newline guards against an end anchor that tolerates one.
  for (const char* bad : {"", "Keeper_1", "keeper-1", "keeper 1", "keeper_1\n", "këeper"}) {
    EXPECT_FALSE(IsValidKeeperName(bad)) << bad;
  }
}

}  // namespace
}  // namespace vvz::keeper::util
