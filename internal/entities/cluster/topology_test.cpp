/*
 * Tests the topology checks, both through ValidateTopology and by direct calls. A valid two-shard
 * Fixture is the starting point, and each case breaks it in one or two places. Cases with two
 * defects pin down the order of the checks, since only the earlier check's error may come back.
 * Further tests read a recording logger to compare the fields that failures write.
 */
#include <gtest/gtest.h>

#include <functional>

#include "internal/entities/cluster/topology.h"
#include "internal/entities/entitytest/recording_logger.h"

namespace vvz::entities::cluster {
namespace {

using keeper::RoleFollower;
using keeper::RoleLeader;
using keeper::RoleReferee;
using keeper::RoleRefereeWithWal;

// The base shifts all three ports together, so two nodes on one host stay apart when their bases
// differ: base 0 gives 5432, 8000 and 25432, base 1 gives 5433, 8001 and 25433.
Node N(std::string host, keeper::InstantRole role, int base, std::optional<int> priority = std::nullopt) {
  return Node{.Host = std::move(host),
              .Role = std::move(role),
              .PGPort = 5432 + base,
              .LumoPort = 8000 + base,
              .VelhaPort = 25432 + base,
              .Priority = priority};
}

// Two shards with leaders on a and b, a follower and a referee each.
struct Fixture {
  // Each host serves both shards. Hosts a, b and c use base 0 in one shard and base 1 in the
  // other, which keeps every host and port pair unique.
  Topology topology{
      {"shard-1", {N("a", RoleLeader, 0), N("b", RoleFollower, 1), N("c", RoleReferee, 0)}},
      {"shard-2", {N("b", RoleLeader, 0), N("a", RoleFollower, 1), N("c", RoleReferee, 1)}},
  };
  // One entry per shard, in shard order, so leaders[1] is the leader of shard-2.
  std::vector<InterfacesInfo> leaders{{"a", "shard-1", {"10.0.0.1"}}, {"b", "shard-2", {"10.0.0.2"}}};
  // The cases change entries by index: 2 is c in shard-1 and 5 is c in shard-2. Addresses repeat
  // between the shards but not inside one.
  std::vector<InterfacesInfo> shards{
      {"a", "shard-1", {"10.0.0.1"}}, {"b", "shard-1", {"10.0.0.2"}}, {"c", "shard-1", {"10.0.0.3"}},
      {"b", "shard-2", {"10.0.0.2"}}, {"a", "shard-2", {"10.0.0.1"}}, {"c", "shard-2", {"10.0.0.3"}},
  };
  // Empty unless a case sets it, which leaves the follower count unchecked.
  std::optional<uint16_t> min_sync;
};

// Each row names a change to the fixture and the exact error text it must lead to. The text
// includes the shard, host or address that the check stopped at, so a change of iteration order
// would show up here too.
TEST(ValidateTopology, ChecksRunInTheirFixedOrder) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> change;
    std::string want;  // "" when the topology passes
    // Compared through core::Is, so a check must keep its sentinel as the cause and not merely
    // print the same words.
    core::Error sentinel;
  };
  const std::vector<Case> cases = {
      {"valid", [](Fixture&) {}, "", {}},
      {"valid with a minimum of 1", [](Fixture& f) { f.min_sync = 1; }, "", {}},
      {"shard-0",
       [](Fixture& f) { f.topology["shard-0"] = {N("z", RoleLeader, 0)}; },
       "invalid topology shard name: shard-0", ErrInvalidTopologyShardName},
      {"shard-x", [](Fixture& f) { f.topology["shard-x"] = {}; }, "invalid topology shard name: shard-x",
       ErrInvalidTopologyShardName},
      {"node-1", [](Fixture& f) { f.topology["node-1"] = {}; }, "invalid topology shard name: node-1",
       ErrInvalidTopologyShardName},
      {"shard-01 is not canonical", [](Fixture& f) { f.topology["shard-01"] = {}; },
       "invalid topology shard name: shard-01", ErrInvalidTopologyShardName},
      {"shard-+1 is not canonical", [](Fixture& f) { f.topology["shard-+1"] = {}; },
       "invalid topology shard name: shard-+1", ErrInvalidTopologyShardName},
      {"shard-3x", [](Fixture& f) { f.topology["shard-3x"] = {}; }, "invalid topology shard name: shard-3x",
       ErrInvalidTopologyShardName},
      {"bad name reported before the missing leader",
       [](Fixture& f) {
         // Two defects at once: a bad name, and shard-1 left without a leader. The name check
         // comes first, so only the name is reported.
         f.topology["shard-0"] = {};
         f.topology["shard-1"][0].Role = RoleFollower;
       },
       "invalid topology shard name: shard-0", ErrInvalidTopologyShardName},
      {"no leader", [](Fixture& f) { f.topology["shard-1"][0].Role = RoleFollower; },
       "incorrect leader count in one or more shards", ErrIncorrectLeaderCount},
      {"two leaders, before the priority check",
       [](Fixture& f) {
         // The follower of shard-2 becomes its second leader, and its referee gets a priority. The
         // leader count has to win.
         f.topology["shard-2"][1].Role = RoleLeader;
         f.topology["shard-2"][2].Priority = 1;
       },
       "incorrect leader count in one or more shards", ErrIncorrectLeaderCount},
      {"referee with priority", [](Fixture& f) { f.topology["shard-1"][2].Priority = 0; },
       "referee cannot have priority", ErrRefereeWithPriority},
      {"referee-with-wal with priority",
       [](Fixture& f) {
         // The other referee role must be refused a priority in the same way as the plain one.
         f.topology["shard-1"][2].Role = RoleRefereeWithWal;
         f.topology["shard-1"][2].Priority = 5;
       },
       "referee cannot have priority", ErrRefereeWithPriority},
      {"negative priority, before the crossing leaders",
       [](Fixture& f) {
         // The negative priority has to be reported although a now leads both shards, which the
         // later leader host check would refuse.
         f.topology["shard-1"][1].Priority = -1;
         f.topology["shard-2"][0].Host = "a";
       },
       "priority should be >= 0", ErrNegativePriority},
      {"priority 0 passes", [](Fixture& f) { f.topology["shard-1"][0].Priority = 0; }, "", {}},
      {"two leaders on one host",
       [](Fixture& f) {
         // Moving the second leader to a would also reuse a:5432 from shard-1. The new ports
         // remove that clash, leaving the shared host as the only defect.
         f.topology["shard-2"][0].Host = "a";
         f.topology["shard-2"][0].PGPort = 6000;
         f.topology["shard-2"][0].LumoPort = 6001;
         f.topology["shard-2"][0].VelhaPort = 6002;
       },
       "duplicated leader hosts", ErrDuplicatedLeaderHosts},
      {"leaders share an address", [](Fixture& f) { f.leaders[1].IP.push_back("10.0.0.1"); },
       "duplicated leader IP: 10.0.0.1 in shard shard-2 and host b", ErrDuplicatedLeaderIP},
      {"one shard's leader address listed twice passes",
       [](Fixture& f) { f.leaders.push_back({"a", "shard-1", {"10.0.0.1"}}); }, "", {}},
      {"lumo port equals own pg port", [](Fixture& f) { f.topology["shard-1"][0].LumoPort = 5432; },
       "host and port is crossing: a:5432 in shard shard-1", ErrHostPortCrossing},
      {"all ports 0",
       [](Fixture& f) {
         // The pair c:0 enters the set for PGPort and is refused for LumoPort, so a node without
         // chosen ports fails by itself.
         auto& n = f.topology["shard-2"][2];
         n.PGPort = n.LumoPort = n.VelhaPort = 0;
       },
       "host and port is crossing: c:0 in shard shard-2", ErrHostPortCrossing},
      {"same ports on one host in two shards", [](Fixture& f) { f.topology["shard-2"][1] = N("a", RoleFollower, 0); },
       "host and port is crossing: a:5432 in shard shard-2", ErrHostPortCrossing},
      {"port crossing before the follower count",
       [](Fixture& f) {
         // VelhaPort repeats the node's own PGPort, and a minimum of 5 is out of reach with one
         // follower. The port error comes first.
         f.topology["shard-1"][0].VelhaPort = 5432;
         f.min_sync = 5;
       },
       "host and port is crossing: a:5432 in shard shard-1", ErrHostPortCrossing},
      {"minimum 2 with one follower", [](Fixture& f) { f.min_sync = 2; },
       "number of nodes in shard less then minSynchonousStandbys", ErrNotEnoughStandbys},
      {"node address twice in a shard", [](Fixture& f) { f.shards[2].IP = {"10.0.0.9", "10.0.0.2"}; },
       "duplicated node IP: 10.0.0.2 in shard shard-1 and host c", ErrDuplicatedNodeIP},
      {"same address in different shards passes", [](Fixture& f) {
         // The new address goes to c in both shards. Uniqueness is judged per shard, so this
         // passes.
         f.shards[2].IP.push_back("10.0.0.8");
         f.shards[5].IP.push_back("10.0.0.8");
       }, "",
       {}},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps one change from leaking into the next.
    Fixture f;
    c.change(f);
    auto log = entitytest::NewRecordingLogger();
    auto err = ValidateTopology(f.topology, f.leaders, f.shards, f.min_sync, log);
    // An empty expected text marks a topology that must pass. The error's text is printed if it
    // does not.
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
      continue;
    }
    EXPECT_EQ(err.Text(), c.want) << c.name;
    EXPECT_TRUE(core::Is(err, c.sentinel)) << c.name;
  }
}

// Each block uses its own logger and expects exactly one entry, so an extra log line fails the
// test as well as a missing one.
TEST(ValidateTopology, FailuresAreLoggedWithTheirFields) {
  {
    Fixture f;
    // shard-2 now has two leaders and shard-1 has none. Both kinds of wrong count end up in the
    // same list, in name order.
    f.topology["shard-2"][1].Role = RoleLeader;
    f.topology["shard-1"][0].Role = RoleFollower;
    auto log = entitytest::NewRecordingLogger();
    EXPECT_TRUE(ValidateTopology(f.topology, f.leaders, f.shards, {}, log));
    auto e = log->Entries();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].level, logger::Level::Error);
    EXPECT_EQ(e[0].message, "shards with incorrect leader count");
    EXPECT_EQ(e[0].Field("shards"), "[shard-1 shard-2]");
  }
  {
    Fixture f;
    // Host a already leads shard-1. Only the later shard is logged, and base 7 keeps its ports
    // distinct.
    f.topology["shard-3"] = {N("a", RoleLeader, 7)};
    auto log = entitytest::NewRecordingLogger();
    EXPECT_TRUE(core::Is(LeaderHostsIsCrossing(f.topology, log), ErrDuplicatedLeaderHosts));
    auto e = log->Entries();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].message, "duplicate leader hosts");
    EXPECT_EQ(e[0].Field("hosts"), "[a]");
    EXPECT_EQ(e[0].Field("shards"), "[shard-3]");
  }
  {
    Fixture f;
    auto log = entitytest::NewRecordingLogger();
    // Both shards have one follower and miss the minimum of 2, but the check stops at shard-1. The
    // call without a minimum returns true and adds no entry, hence the single one below.
    EXPECT_FALSE(HasEnoughNodesForStandbys(f.topology, 2, log));
    EXPECT_TRUE(HasEnoughNodesForStandbys(f.topology, std::nullopt, log));
    auto e = log->Entries();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].message, "count standbys");
    EXPECT_EQ(e[0].Field("shard"), "shard-1");
    EXPECT_EQ(e[0].Field("count"), "1");
    EXPECT_EQ(e[0].Field("MinSynchronousStandbys"), "2");
  }
}

TEST(ValidateTopology, LeaderCountListsTheWrongShards) {
  Fixture f;
  // Gives shard-2 two leaders while shard-1 stays correct, so only shard-2 may be listed.
  f.topology["shard-2"][1].Role = RoleLeader;
  auto [ok, wrong] = AreShardsHaveExactlyOneLeader(f.topology);
  EXPECT_FALSE(ok);
  EXPECT_EQ(wrong, (std::vector<std::string>{"shard-2"}));
  EXPECT_TRUE(AreShardsHaveExactlyOneLeader(Fixture().topology).first);
}

}  // namespace
}  // namespace vvz::entities::cluster
