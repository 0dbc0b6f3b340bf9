// The ids and names node addition gives the requested groups.

#include <gtest/gtest.h>

#include "internal/cases/node/add/add.h"
#include "internal/entities/cluster/shard_name.h"

namespace vvz::cases::node::add {
namespace {

// NameGroups continues after the highest id in use and does not fill gaps: stored groups 1, 2 and
// 5 give 6, 7 and 8, not 3 and 4. A requested name fixes the id by its number, so "shard-4"
// becomes 4 beside a stored 5, and the unnamed pair after it gets 6.
TEST(NameGroupsTest, IdsFollowTheStoredGroupsAndTheRequestedNames) {
  auto node = [](const std::string& host) { return entities::cluster::NewDefaultNode(host, "leader"); };
  auto groups = [](std::vector<int> ids) {
    RepGroups out;
    for (int id : ids) out[id] = RepGroup{1, "shard-" + std::to_string(id), "p"};
    return out;
  };
  struct Case {
    std::string name;
    RepGroups stored;
    std::vector<ShardNode> pairs;
    // In the order of the requested pairs, as the comparison is of whole vectors.
    std::vector<std::pair<int, std::string>> want;
    // When set, the wanted groups are not compared. Pairs are handled in order: after group 1, the
    // unnamed pair takes 2, and the explicit "shard-2" then collides.
    core::Error error;
  };
  const std::vector<Case> cases = {
      {"the first group of a cluster", {}, {{"shard-1", node("a")}}, {{1, "shard-1"}}, {}},
      {"an empty cluster, unnamed", {}, {{"", node("a")}}, {{1, "shard-1"}}, {}},
      {"after groups 1, 2 and 5", groups({1, 2, 5}), {{"", node("a")}, {"", node("b")}, {"", node("c")}},
       {{6, "shard-6"}, {7, "shard-7"}, {8, "shard-8"}}, {}},
      {"a name, then an unnamed pair over a taken id", groups({5}), {{"shard-4", node("a")}, {"", node("b")}},
       {{4, "shard-4"}, {6, "shard-6"}}, {}},
      {"a name taken by an earlier unnamed pair", groups({1}), {{"", node("a")}, {"shard-2", node("b")}}, {},
       ErrShardAlreadyExists},
      {"a name of another form", {}, {{"rg-1", node("a")}}, {}, entities::cluster::ErrFailedToParseShardName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = NameGroups(c.stored, c.pairs);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      // Matched by kind, with the text printed if it differs.
      EXPECT_TRUE(core::Is(got.error(), c.error)) << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace vvz::cases::node::add
