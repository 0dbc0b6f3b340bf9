// Node removal's choices and refusals over a store stand-in: which standby
// becomes primary, and what is refused before any broadcaster is built.

#include <gtest/gtest.h>

#include "internal/cases/node/rm/rm.h"

namespace vvz::cases::node::rm {
namespace {

using entities::cluster::KeeperInfo;

// Only the id is filled, so a keeper in these tests is told apart by its shard and number alone,
// as in shard-1 with 3 for the one on h3.
KeeperInfo Entry(const std::string& shard, int uid) {
  KeeperInfo k;
  k.Id = {shard, uid};
  return k;
}

// Answers from the public fields, which a test fills before the run and reads after it. Calls that
// these scenarios must not reach return the error "unexpected"; no test expects that text, so
// reaching one of them shows up as a wrong error message.
class FakeCluster final : public Cluster {
 public:
  core::Result<ClusterData> GetClusterData(const core::Context&) override { return data; }
  core::Result<pg::connect::ConnectPtr> GetConnection(const core::Context&, const RepGroup&, const ClusterData&,
                                                      const std::vector<pg::connect::Option>&) override {
    return core::Fail(core::New("no connection in this test"));
  }
  core::Result<RepGroups> GetRepGroups(const core::Context&) override { return groups; }
  core::Result<std::pair<pg::broadcast::CoordinatorTx, std::string>> GetTwophaseGID(const core::Context&) override {
    return core::Fail(core::New("no coordinator in this test"));
  }
  core::Error DeleteNodeLogs(const core::Context&, const std::string& node) override {
    deletedLogs.push_back(node);
    return {};
  }
  core::Error DeleteShardData(const core::Context&, const RepGroup&) override { return core::New("unexpected"); }
  core::Error DisableKorvaneMaintenance(const core::Context&, pg::broadcast::BuilderFactory&) override {
    return core::New("unexpected");
  }
  core::Result<pg::connect::ConnectPtr> GetVelhaConnection(const core::Context&, const RepGroup&,
                                                           const ClusterData&) override {
    // The first test waits for exactly this text: it proves that the removal got as far as its
    // velha step, past the switchover and the save.
    return core::Fail(core::New("no velha in this test"));
  }
  core::Result<TureenData> GetTureenData(const core::Context&) override { return layout; }
  // The two lookups differ for a group without an entry: at() throws std::out_of_range here, while
  // operator[] in GetSlaves adds an empty list. A new group in a test therefore needs a masters
  // entry, but may leave out its standbys.
  core::Result<Endpoint> GetMaster(const core::Context&, const RepGroup& g) override { return masters.at(g.MarloName); }
  core::Result<std::vector<Endpoint>> GetSlaves(const core::Context&, const RepGroup& g) override {
    return slaves[g.MarloName];
  }
  core::Error PutTureenData(const core::Context&, const TureenData& l) override {
    // The counter is needed beside the stored copy, because saving an equal layout and not saving
    // at all leave the same contents behind.
    ++puts;
    layout = l;
    return {};
  }
  core::Error PutRepGroups(const core::Context&, const RepGroups&) override { return core::New("unexpected"); }
  core::Error WaitLeaderRWState(const core::Context&, const ClusterData&, const std::vector<RepGroup>& g) override {
    waited = g.size();
    return {};
  }

  TureenData layout;
  ClusterData data;
  RepGroups groups;
  std::map<std::string, Endpoint> masters;
  std::map<std::string, std::vector<Endpoint>> slaves;
  std::vector<std::string> deletedLogs;
  int puts = 0;
  // Starts at a count no test produces, so a wait that never ran cannot be mistaken for a wait
  // over zero groups.
  size_t waited = 99;
};

// Notes each request as "shard->host" and reports success. It does not touch the masters of
// FakeCluster, so the store goes on naming the old primary after a switchover.
class RecordingSwitchover final : public Switchover {
 public:
  core::Error Exec(const core::Context&, const std::string& shard, const std::string& host) override {
    asked.push_back(shard + "->" + host);
    return {};
  }
  std::vector<std::string> asked;
};

class NoRebalance final : public RebalanceService {
 public:
  core::Error MoveDataFromRGs(const core::Context&, const std::vector<int>&, bool) override {
    return core::New("unexpected");
  }
};

// Refuses to build: no test here may reach a broadcaster.
class NoBuilders final : public pg::broadcast::BuilderFactory {
 public:
  // The failure is recorded at the moment of the call, so a test fails even when the code under
  // test goes on to return the error text that was expected.
  pg::broadcast::BuilderPtr NewBuilder(pg::broadcast::ClusterStorePtr, std::optional<ClusterData>,
                                       std::optional<RepGroups>) override {
    ADD_FAILURE() << "a broadcaster was asked for";
    return nullptr;
  }
};

// The priority is what the choice of a new primary depends on in these tests; the address is what
// the switchover is asked for.
Endpoint E(const std::string& host, int priority) {
  Endpoint e;
  e.Address = host;
  e.Priority = priority;
  return e;
}

// shard-1 on h1 (primary), h2, h3, h4; shard-2 on h5 (primary) and h6.
std::shared_ptr<FakeCluster> Base() {
  auto c = std::make_shared<FakeCluster>();
  c->data.Spec.MarloSpec.MinSynchronousStandbys = 1;
  c->groups = {{1, RepGroup{.Status = 1, .MarloName = "shard-1", .StorePrefix = "p"}},
               {2, RepGroup{.Status = 1, .MarloName = "shard-2", .StorePrefix = "p"}}};
  for (int i = 1; i <= 4; i++) c->layout.Layout["h" + std::to_string(i)].Keepers = {Entry("shard-1", i)};
  // Keeper numbers start again at 1 within shard-2: h5 gets 5 - 4 = 1 and h6 gets 2.
  for (int i = 5; i <= 6; i++) c->layout.Layout["h" + std::to_string(i)].Keepers = {Entry("shard-2", i - 4)};
  c->masters = {{"shard-1", E("h1", 0)}, {"shard-2", E("h5", 0)}};
  // h3 and h4 share the highest priority on purpose, so the tie rule decides between them, and h2
  // with 1 must lose to both.
  c->slaves["shard-1"] = {E("h2", 1), E("h3", 2), E("h4", 2)};
  // With -1 the only standby of shard-2 may not be promoted, so removing h5 leaves that group
  // without a candidate.
  c->slaves["shard-2"] = {E("h6", -1)};
  return c;
}

// An error from building the case and one from running it come back the same way, so the tests
// compare the text without knowing which stage refused.
core::Error RunRemoval(const std::shared_ptr<FakeCluster>& c, const std::shared_ptr<RecordingSwitchover>& sw,
                std::vector<std::string> nodes) {
  auto rc = NewCase(c, std::make_shared<NoRebalance>(), std::make_shared<NoBuilders>(), sw, std::move(nodes));
  if (!rc) return rc.error();
  return (*rc)->Exec(core::Context::Background());
}

// Removing h1 takes the primary of shard-1 away. Of h2 (1), h3 (2) and h4 (2) the last of the two
// best wins, so h4 is asked for. The unknown h9 goes along to show that it does not stop the
// removal.
TEST(NodeRmTest, ThePrimaryMovesToTheHighestPriorityLaterOnATie) {
  auto c = Base();
  auto sw = std::make_shared<RecordingSwitchover>();
  // The velha removal after the layout is saved fails here (no velha).
  EXPECT_EQ(RunRemoval(c, sw, {"h1", "h9"}).Text(), "no velha in this test");
  EXPECT_EQ(sw->asked, std::vector<std::string>{"shard-1->h4"});
  // The save stands although the run ends with an error: nothing puts the old layout back after
  // the velha step fails.
  EXPECT_EQ(c->puts, 1);
  EXPECT_FALSE(c->layout.Layout.contains("h1"));
  // h9 is missing here because it is not in the layout; logs are deleted for the removed host
  // only.
  EXPECT_EQ(c->deletedLogs, std::vector<std::string>{"h1"});
  EXPECT_EQ(c->waited, 1u);
}

// Every row starts from a fresh Base, applies its own change and must fail with the exact text and
// without a save. The two rows that remove every host show the order of the checks: the standby
// minimum is tested first, and only with a minimum of 0 does the refusal to remove all nodes
// appear.
TEST(NodeRmTest, RefusesBeforeAnyChange) {
  struct Case {
    const char* name;
    std::vector<std::string> nodes;
    std::function<void(FakeCluster&)> change;
    std::string want;
  };
  for (const auto& k : std::vector<Case>{
           {"below the minimum", {"h6"},
            [](FakeCluster& c) { c.data.Spec.MarloSpec.MinSynchronousStandbys = 2; },
            "require set MinSynchronousStandbys = 1"},
           {"every host, the minimum unset (1)", {"h1", "h2", "h3", "h4", "h5", "h6"},
            [](FakeCluster& c) { c.data.Spec.MarloSpec.MinSynchronousStandbys.reset(); },
            "require set MinSynchronousStandbys = 0"},
           {"every host", {"h1", "h2", "h3", "h4", "h5", "h6"},
            [](FakeCluster& c) { c.data.Spec.MarloSpec.MinSynchronousStandbys = 0; }, "unable to remove all nodes"},
           {"a group the store lacks", {"h2"}, [](FakeCluster& c) { c.groups.erase(1); }, "no rg found shard-1"},
           {"only a negative-priority standby left", {"h5"},
            [](FakeCluster& c) {
              // A minimum of 0 keeps the standby count from being the reason for the refusal, so
              // the missing candidate is what gets reported.
              c.data.Spec.MarloSpec.MinSynchronousStandbys = 0;
              // h7 holds a shard-2 keeper in the layout but is not among the standbys the store
              // reports, so h6 with its negative priority stays the only one to choose from.
              c.layout.Layout["h7"].Keepers = {Entry("shard-2", 3)};
            },
            "no keeper founded except master h5"},
           {"a remaining group not ready", {"h5", "h6"},
            [](FakeCluster& c) {
              c.data.Spec.MarloSpec.MinSynchronousStandbys = 0;
              // Removing h5 and h6 takes away shard-2 as a whole, while shard-1, which would
              // remain, is the group that is not ready.
              c.groups[1].Status = 0;
            },
            "you should remove all not ready replication groups before removing other replication groups from the "
            "cluster"},
       }) {
    SCOPED_TRACE(k.name);
    auto c = Base();
    k.change(*c);
    // Copied after the row's change, otherwise the h7 added by a row would itself count as a
    // difference.
    const auto before = c->layout;
    auto sw = std::make_shared<RecordingSwitchover>();
    EXPECT_EQ(RunRemoval(c, sw, k.nodes).Text(), k.want);
    EXPECT_EQ(c->puts, 0);
    EXPECT_EQ(c->layout, before);
  }
  EXPECT_EQ(RunRemoval(Base(), std::make_shared<RecordingSwitchover>(), {}).Text(), "node list is empty");
}

// Neither "h9" nor the empty name is a key of the layout, so there is nothing to remove, yet the
// run succeeds and still writes the layout once.
TEST(NodeRmTest, OnlyUnknownHostsSaveTheLayoutUnchanged) {
  auto c = Base();
  const auto before = c->layout;
  auto sw = std::make_shared<RecordingSwitchover>();
  EXPECT_FALSE(RunRemoval(c, sw, {"h9", ""}));
  EXPECT_EQ(c->puts, 1);
  EXPECT_EQ(c->layout, before);
  EXPECT_TRUE(sw->asked.empty());
}

}  // namespace
}  // namespace vvz::cases::node::rm
