/*
 * Pins down how a cluster layout is changed and queried: placing and removing keepers, allotting
 * ports and uids, stop marks, leader choice, quorum numbers and shard names. The layout tests each
 * build their own TureenData from DefaultLayout and fill it through AddKeeper, so no state passes
 * between them. The order of calls within a test matters, because ports and uids are worked out
 * from the keepers already present and checks such as Keepers[1] rely on insertion order. Errors
 * are compared by sentinel, by exact text or by both, so a reworded message fails here.
 */
#include <gtest/gtest.h>

#include "internal/core/context.h"
#include "internal/entities/cluster/layout.h"
#include "internal/entities/cluster/shard_name.h"
#include "internal/entities/entitytest/recording_logger.h"

namespace vvz::entities::cluster {
namespace {

using keeper::RoleFollower;
using keeper::RoleLeader;
using keeper::RoleReferee;
using keeper::RoleRefereeWithWal;

// An empty layout whose spec names all three initial ports. They must be set, because default
// nodes get their ports from them and AddKeeper refuses port 0.
TureenData DefaultLayout() {
  TureenData t;
  t.FormatVersion = 1;
  t.Spec = TureenSpec{.Repfactor = 1,
                      .DataDir = "",
                      .PGsInitialPort = DefaultPGsInitialPort,
                      .LumoInitialPort = DefaultLumoInitialPort,
                      .VelhaInitialPort = DefaultVelhaInitialPort};
  return t;
}

// Groups the ports so that one comparison covers all three and a failure shows them together. The
// order is the same as in the tuple CalcFreePorts returns.
struct Ports {
  int pg, lumo, velha;
  bool operator==(const Ports&) const = default;
};
Ports PortsOf(const KeeperInfo& k) { return {k.PgPort, k.LumoPort, k.VelhaPort}; }

TEST(LayoutAddKeeper, DefaultNodesGetTheNextFreePortsOfTheirHost) {
  TureenData t = DefaultLayout();
  // The first keeper on a host takes the initial ports and the second takes one more of each, even
  // though it belongs to another group: 5432 then 5433, 8000 then 8001.
  t.AddKeeper("shard-1", NewDefaultNode("a", RoleLeader));
  t.AddKeeper("shard-2", NewDefaultNode("a", RoleLeader));
  t.AddKeeper("shard-1", NewDefaultNode("b", RoleFollower));
  const auto& a = t.Layout.at("a").Keepers;
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(PortsOf(a[0]), (Ports{5432, 8000, 25432}));
  EXPECT_EQ(PortsOf(a[1]), (Ports{5433, 8001, 25433}));
  EXPECT_EQ(PortsOf(t.Layout.at("b").Keepers[0]), (Ports{5432, 8000, 25432})) << "another host starts again";
  // Uids count within a group across hosts: shard-1 has 1 on a and 2 on b, while shard-2 starts at
  // 1 again on a.
  EXPECT_EQ(a[0].Id, (KeeperId{"shard-1", 1}));
  EXPECT_EQ(a[1].Id, (KeeperId{"shard-2", 1}));
  EXPECT_EQ(t.Layout.at("b").Keepers[0].Id, (KeeperId{"shard-1", 2}));
  EXPECT_EQ(a[0].InitialRole, RoleLeader);
  EXPECT_FALSE(a[0].Stopped);
  // The text form holds the uid but not the group name.
  EXPECT_EQ(a[0].UID(), "keeper_1");
}

TEST(LayoutAddKeeper, AllocationOnPopulatedLayout) {
  TureenData t = DefaultLayout();
  Node given{.Host = "a", .Role = RoleLeader, .PGPort = 5432, .LumoPort = 8000, .VelhaPort = 25432, .Priority = 3};
  t.AddKeeper("shard-1", given);
  Node high = given;
  high.PGPort = 5440;
  high.LumoPort = 8005;
  high.VelhaPort = 25431;  // below the initial port: the initial port wins
  high.Priority.reset();
  t.AddKeeper("shard-2", high);
  // Each port is worked out on its own as the greatest in use plus one: 5440 gives 5441, 8005
  // gives 8006, and 25432 from the first keeper gives 25433. The gap from 5433 to 5439 is not
  // filled.
  EXPECT_EQ(t.CalcFreePorts("a"), std::make_tuple(5441, 8006, 25433));
  // An unknown host is no error: it has no keepers, so the initial ports are free.
  EXPECT_EQ(t.CalcFreePorts("unknown"), std::make_tuple(5432, 8000, 25432));

  t.AddKeeper("shard-3", NewDefaultNode("a", RoleLeader));
  const auto& a = t.Layout.at("a").Keepers;
  EXPECT_EQ(PortsOf(a[2]), (Ports{5441, 8006, 25433}));
  EXPECT_EQ(a[0].Priority, 3) << "given priority kept";
  EXPECT_EQ(PortsOf(a[1]), (Ports{5440, 8005, 25431})) << "given ports used as they are";

  // Uids of one group over several hosts; a freed number comes back only
  // when it was the greatest.
  TureenData u = DefaultLayout();
  // Hands out uids 1, 2 and 3 to a, b and c.
  for (const char* host : {"a", "b", "c"}) u.AddKeeper("shard-1", NewDefaultNode(host, RoleFollower));
  EXPECT_EQ(u.NextKeeperID("shard-1"), 4);
  // RemoveKeeper returns an error that tests false on success. Taking the only keeper off b drops
  // the host entry too.
  ASSERT_FALSE(u.RemoveKeeper("b", "shard-1"));
  EXPECT_FALSE(u.Layout.contains("b"));
  u.AddKeeper("shard-1", NewDefaultNode("b", RoleFollower));
  // Uid 3 on c is still the greatest, so b gets 4 and not its old 2.
  EXPECT_EQ(u.Layout.at("b").Keepers[0].Id.Uid, 4);
  ASSERT_FALSE(u.RemoveKeeper("b", "shard-1"));
  u.AddKeeper("shard-1", NewDefaultNode("d", RoleFollower));
  // Here the freed 4 was the greatest. Uids 1 and 3 remain, so 4 is given out again.
  EXPECT_EQ(u.Layout.at("d").Keepers[0].Id.Uid, 4);
  EXPECT_EQ(u.NextKeeperID("shard-9"), 1);
}

// A refused AddKeeper must report all three ports, not just the bad one, and change nothing. Host
// b is absent beforehand, so the comparison with the earlier copy also catches an empty host entry
// left behind.
TEST(LayoutAddKeeper, PortsNoInstanceCanListenOnAddNothing) {
  struct Case {
    std::string name;
    TureenSpec spec;
    Node node;
    std::string want;
  };
  const TureenSpec none{.Repfactor = 1};
  const TureenSpec full = DefaultLayout().Spec;
  // Default nodes fail through the ports derived from the spec, the others through the ports they
  // carry. A node built by hand without VelhaPort keeps 0 and does not fall back to the initial
  // port.
  const std::vector<Case> cases = {
      {"a default node without initial ports", none, NewDefaultNode("b", RoleFollower),
       "invalid port for node b: PostgreSQL port 0, lumo port 0, velha port 0 (each must be from 1 to 65535)"},
      {"a default node past the last port",
       TureenSpec{.PGsInitialPort = 5432, .LumoInitialPort = 65536, .VelhaInitialPort = 25432},
       NewDefaultNode("b", RoleFollower),
       "invalid port for node b: PostgreSQL port 5432, lumo port 65536, velha port 25432 (each must be from 1 to "
       "65535)"},
      {"a given port 0", full, Node{.Host = "b", .Role = RoleFollower, .PGPort = 5432, .LumoPort = 8000},
       "invalid port for node b: PostgreSQL port 5432, lumo port 8000, velha port 0 (each must be from 1 to 65535)"},
      {"a given negative port", full,
       Node{.Host = "b", .Role = RoleFollower, .PGPort = -1, .LumoPort = 8000, .VelhaPort = 25432},
       "invalid port for node b: PostgreSQL port -1, lumo port 8000, velha port 25432 (each must be from 1 to 65535)"},
  };
  for (const auto& c : cases) {
    TureenData t = DefaultLayout();
    ASSERT_FALSE(t.AddKeeper("shard-1", NewDefaultNode("a", RoleLeader)));
    // The spec is swapped only after the first keeper is in, since adding that default node under
    // a bad spec would itself be refused. The node under test goes to the empty host b, so its
    // derived ports are the initial ones unshifted.
    t.Spec = c.spec;
    const TureenData before = t;
    auto err = t.AddKeeper("shard-1", c.node);
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(core::Is(err, ErrInvalidPort)) << c.name;
    EXPECT_EQ(err.Text(), c.want) << c.name;
    EXPECT_EQ(t, before) << c.name << ": the layout is left as it was";
  }
  // The last port itself is one to listen on.
  TureenData t = DefaultLayout();
  // The upper bound is inclusive: 65535 is accepted, while 65536 is refused in the cases above.
  t.Spec.PGsInitialPort = 65535;
  EXPECT_FALSE(t.AddKeeper("shard-1", NewDefaultNode("a", RoleLeader)));
  EXPECT_EQ(t.Layout.at("a").Keepers[0].PgPort, 65535);
}

// RemoveKeeper takes away every keeper of the group on that host, not just the first: of shard-1,
// shard-2, shard-1 only shard-2 stays. A known host without the group counts as success, an
// unknown host is an error.
TEST(LayoutRemoveKeeper, KeepsOtherGroupsAndRefusesUnknownHosts) {
  TureenData t = DefaultLayout();
  t.AddKeeper("shard-1", NewDefaultNode("a", RoleLeader));
  t.AddKeeper("shard-2", NewDefaultNode("a", RoleFollower));
  t.AddKeeper("shard-1", NewDefaultNode("a", RoleFollower));
  EXPECT_FALSE(t.RemoveKeeper("a", "shard-3")) << "a host without the group is left alone";
  EXPECT_EQ(t.Layout.at("a").Keepers.size(), 3u);
  EXPECT_FALSE(t.RemoveKeeper("a", "shard-1"));
  ASSERT_EQ(t.Layout.at("a").Keepers.size(), 1u);
  EXPECT_EQ(t.Layout.at("a").Keepers[0].Id.RepGroup, "shard-2");
  auto err = t.RemoveKeeper("zz", "shard-2");
  EXPECT_EQ(err.Text(), "keeper zz not found in cluster nodes");
}

TEST(LayoutLookups, KeeperShardNodesAndMembership) {
  TureenData t = DefaultLayout();
  t.AddKeeper("shard-1", NewDefaultNode("a", RoleLeader));
  t.AddKeeper("shard-1", NewDefaultNode("b", RoleFollower));
  t.AddKeeper("shard-2", NewDefaultNode("b", RoleLeader));

  auto k = t.Keeper("b", "shard-2");
  ASSERT_TRUE(k);
  // The keeper is the second entry on b but the first of shard-2, hence uid 1.
  EXPECT_EQ(k->Id.Uid, 1);
  // A known host without the group and an unknown host end in the same sentinel, so callers can't
  // tell them apart by it.
  EXPECT_TRUE(core::Is(t.Keeper("a", "shard-2").error(), ErrKeeperNotFound));
  EXPECT_TRUE(core::Is(t.Keeper("nohost", "shard-1").error(), ErrKeeperNotFound));

  EXPECT_EQ(t.ShardNodes("shard-1").value(), (std::vector<std::string>{"a", "b"}));
  // A group with no keepers gives an error here, not an empty list.
  EXPECT_EQ(t.ShardNodes("shard-3").error().Text(), "invalid shard name");

  EXPECT_TRUE(t.CheckRepGroupExists("shard-2"));
  EXPECT_FALSE(t.CheckRepGroupExists("shard-3"));
  EXPECT_TRUE(t.CheckNodeInRepGroup("shard-1", "a"));
  EXPECT_FALSE(t.CheckNodeInRepGroup("shard-2", "a"));
  // The membership check answers false for an unknown host, unlike the Keeper lookup, which
  // returns an error.
  EXPECT_FALSE(t.CheckNodeInRepGroup("shard-1", "nohost"));

  auto ctx = core::Context::Background();
  EXPECT_FALSE(t.CheckNodesInCluster(ctx, {"a", "b"}));
  // Only the first missing node is reported: c is named and d is not.
  EXPECT_EQ(t.CheckNodesInCluster(ctx, {"a", "c", "d"}).Text(), "node \"c\" not found in cluster");
}

// In these cases the second number is entries / 2 + 1 and the first is the same but at least 2.
// With 1 entry that gives {2, 1}, with 5 entries {3, 3}.
TEST(LayoutQuorum, NQuorumAndMinNodes) {
  struct Case {
    int entries;
    std::pair<int, int> want;
  };
  for (const auto& c : std::vector<Case>{{0, {2, 1}}, {1, {2, 1}}, {2, {2, 2}}, {3, {2, 2}}, {4, {3, 3}}, {5, {3, 3}},
                                         {6, {4, 4}}}) {
    TureenData t = DefaultLayout();
    for (int i = 0; i < c.entries; i++) {
      // Keepers after the first are referees, which shows that referees count towards the quorum
      // like other roles.
      t.AddKeeper("shard-1", NewDefaultNode("h" + std::to_string(i), i == 0 ? RoleLeader : RoleReferee));
    }
    EXPECT_EQ(t.CalculateNQuorumMinNodes("shard-1"), c.want) << c.entries << " entries";
  }
}

// The start and stop calls return whether a mark changed, so a repeated call returns false. A log
// line appears for each keeper that changes, and an empty host name means all hosts of the group.
TEST(LayoutStartStop, MarksAndTheirLogLines) {
  TureenData t = DefaultLayout();
  t.AddKeeper("shard-1", NewDefaultNode("a", RoleLeader));
  t.AddKeeper("shard-1", NewDefaultNode("b", RoleFollower));
  t.AddKeeper("shard-2", NewDefaultNode("b", RoleLeader));
  auto log = entitytest::NewRecordingLogger();

  EXPECT_FALSE(t.StartShardInstances("shard-1", "", log)) << "nothing was stopped";
  EXPECT_TRUE(t.StopShardInstances("shard-1", "b", log));
  EXPECT_FALSE(t.Layout.at("a").Keepers[0].Stopped);
  EXPECT_TRUE(t.Layout.at("b").Keepers[0].Stopped);
  // The other keeper on b belongs to shard-2 and must stay unmarked.
  EXPECT_FALSE(t.Layout.at("b").Keepers[1].Stopped);
  auto entries = log->Entries();
  // One entry in total also proves that the earlier start call, which changed nothing, logged
  // nothing.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, logger::Level::Debug);
  EXPECT_EQ(entries[0].message, "stopping instance");
  EXPECT_EQ(entries[0].Field("node"), "b");
  EXPECT_EQ(entries[0].Field("shard"), "shard-1");

  // Still true although b is already stopped, because a changes now.
  EXPECT_TRUE(t.StopShardInstances("shard-1", "", log));
  EXPECT_FALSE(t.StopShardInstances("shard-1", "", log));
  EXPECT_TRUE(t.StartShardInstances("shard-1", "", log));
  EXPECT_FALSE(t.Layout.at("b").Keepers[0].Stopped);

  // A fresh recorder, so that the counts below exclude the lines of the shard calls.
  auto node_log = entitytest::NewRecordingLogger();
  EXPECT_TRUE(t.StopNodeInstances(core::Context::Background(), "b", node_log));
  EXPECT_FALSE(t.StopNodeInstances(core::Context::Background(), "b", node_log));
  EXPECT_FALSE(t.StopNodeInstances(core::Context::Background(), "zz", node_log));
  // The first call marks both keepers of b, giving two lines. The repeated call and the unknown
  // host add none.
  ASSERT_EQ(node_log->Entries().size(), 2u);
  EXPECT_EQ(node_log->Entries()[1].message, "stopping unit");
  // The node calls log the group under "repgroup", the shard calls under "shard".
  EXPECT_EQ(node_log->Entries()[1].Field("repgroup"), "shard-2");
  EXPECT_TRUE(t.StartNodeInstances("b", node_log));
  EXPECT_EQ(node_log->Entries().back().message, "starting unit");

  t.StopAllInstances();
  for (const auto& [host, node] : t.Layout) {
    for (const auto& k : node.Keepers) EXPECT_TRUE(k.Stopped);
  }
  EXPECT_TRUE(t.StartAllInstances());
  EXPECT_FALSE(t.StartAllInstances());
}

TEST(LayoutRestore, EveryGroupGetsALeaderUnlessAllAreReferees) {
  TureenData t = DefaultLayout();
  t.AddKeeper("shard-1", NewDefaultNode("a", RoleReferee));
  t.AddKeeper("shard-1", NewDefaultNode("b", RoleFollower));
  t.AddKeeper("shard-2", NewDefaultNode("a", RoleReferee));
  t.AddKeeper("shard-2", NewDefaultNode("b", RoleRefereeWithWal));
  t.AddKeeper("shard-3", NewDefaultNode("c", RoleLeader));
  t.AddKeeper("shard-3", NewDefaultNode("d", RoleFollower));

  // Works on a copy, so that MakeTopology below still starts from a layout in which shard-1 has no
  // leader.
  TureenData one = t;
  one.PrepareLayoutRG("shard-2");
  EXPECT_EQ(one, t) << "a group of referees keeps no leader";
  one.PrepareLayoutRG("shard-1");
  // Host a comes first but is a referee, so the follower on b is promoted.
  EXPECT_EQ(one.Layout.at("b").Keepers[0].InitialRole, RoleLeader);

  Topology topology = t.MakeTopology();
  EXPECT_EQ(t.Layout.at("a").Keepers[0].InitialRole, RoleReferee);
  EXPECT_EQ(t.Layout.at("b").Keepers[0].InitialRole, RoleLeader) << "MakeTopology changes the layout";
  EXPECT_EQ(t.Layout.at("b").Keepers[1].InitialRole, RoleRefereeWithWal);
  EXPECT_EQ(t.Layout.at("d").Keepers[0].InitialRole, RoleFollower) << "a group with a leader is left alone";

  ASSERT_EQ(topology.size(), 3u);
  const auto& s1 = topology.at("shard-1");
  ASSERT_EQ(s1.size(), 2u);
  EXPECT_EQ(s1[0].Host, "a");
  // The topology is built after the promotion, so it already shows b as leader, with the ports the
  // keeper holds written out.
  EXPECT_EQ(s1[1], (Node{.Host = "b", .Role = RoleLeader, .PGPort = 5432, .LumoPort = 8000, .VelhaPort = 25432}));
  // With its ports spelled out the node no longer counts as a default one.
  EXPECT_FALSE(s1[1].defaultNode);
}

TEST(LayoutMinSync, CountsNonRefereesOnRemainingHosts) {
  TureenData t = DefaultLayout();
  // An empty layout gives 0, not a negative number.
  EXPECT_EQ(CalcMinimalMinSynchronousStandbys(t, {}), 0);
  t.AddKeeper("shard-1", NewDefaultNode("a", RoleLeader));
  t.AddKeeper("shard-1", NewDefaultNode("b", RoleFollower));
  t.AddKeeper("shard-1", NewDefaultNode("c", RoleFollower));
  t.AddKeeper("shard-2", NewDefaultNode("b", RoleLeader));
  t.AddKeeper("shard-2", NewDefaultNode("c", RoleRefereeWithWal));
  t.AddKeeper("shard-2", NewDefaultNode("d", RoleReferee));
  // shard-1 has three non-referees and gives 2. shard-2 has only one and does not pull the result
  // down to 0.
  EXPECT_EQ(CalcMinimalMinSynchronousStandbys(t, {}), 2);
  // Without c, shard-1 keeps a and b, so the result drops to 1.
  EXPECT_EQ(CalcMinimalMinSynchronousStandbys(t, {"c"}), 1);
  EXPECT_EQ(CalcMinimalMinSynchronousStandbys(t, {"a", "b", "c"}), 0) << "only a referee is left";
}

// Parsing is lenient about signs, leading zeros and trailing text, but needs a digit after at most
// one sign. Since -1 marks a refusal in the table, a name that really yields -1 can't be listed as
// a case.
TEST(ShardNames, ParseAndNumber) {
  struct Case {
    std::string name;
    int id;  // -1: refused
  };
  for (const auto& c : std::vector<Case>{{"shard-1", 1},
                                         {"shard-12", 12},
                                         {"shard-01", 1},
                                         {"shard-+1", 1},
                                         {"shard--3", -3},
                                         {"shard-7abc", 7},
                                         {"shard-", -1},
                                         {"shard-x", -1},
                                         {"shard-+-1", -1},
                                         {"node-1", -1},
                                         {"shard-99999999999", -1}}) {
    auto id = RgID(c.name);
    if (c.id == -1) {
      ASSERT_FALSE(id) << c.name;
      EXPECT_TRUE(core::Is(id.error(), ErrFailedToParseShardName)) << c.name;
    } else {
      // The fallback -100 is no expected id, so an unexpected refusal shows up as a plain
      // mismatch.
      EXPECT_EQ(id.value_or(-100), c.id) << c.name;
    }
  }
  EXPECT_EQ(CalcRgName(3), "shard-3");
  EXPECT_EQ(NextRgID({}), 1);
  // The greatest key, 10, decides, not the number of groups or the order in which they are listed.
  EXPECT_EQ(NextRgID({{1, RepGroup{}}, {10, RepGroup{}}, {2, RepGroup{}}}), 11);
}

}  // namespace
}  // namespace vvz::entities::cluster
