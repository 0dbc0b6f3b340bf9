// The replica removal's guards, which all act before anything is changed,
// over a store stand-in that records writes; and the connection-string
// pick shared by the replica cases.

#include <gtest/gtest.h>

#include "internal/cases/shard/replica/common/common.h"
#include "internal/cases/shard/replica/rm/rm.h"
#include "internal/core/clock.h"
#include "internal/entities/keeper/states.h"

namespace vvz::cases::shard::replica::rm {
namespace {

namespace ek = entities::keeper;
using entities::cluster::KeeperInfo;
using entities::cluster::NodeLayout;

// The tests give one instance the same number here as uid and in Status as ID, so the layout entry
// and the keeper record describe the same standby.
KeeperInfo Entry(const std::string& shard, int uid, const char* role = "follower") {
  KeeperInfo k;
  k.Id = {shard, uid};
  k.InitialRole = role;
  return k;
}

// Builds the record a keeper would have left in the store. The clock must be the one given to
// WithClock, since the age of the record is judged against it; the listen address ends in the id,
// so keeper 3 is at 10.0.0.3.
KeeperStatus Status(int id, const ek::InstantState& state, bool fresh, const core::Clock& clock) {
  KeeperStatus s;
  s.ID = id;
  s.PostgresState = ek::PostgresState{};
  s.PostgresState->State = state;
  s.PostgresState->ListenAddress = "10.0.0." + std::to_string(id);
  // A fresh record has age zero on the test's clock. A stale one is fixed at a Unix time in
  // September 2020, years before the current time that the clocks here start from.
  s.Updated = fresh ? clock.Now().RFC3339() : core::Time::Unix(1600000000).RFC3339();
  return s;
}

// Serves the removal from plain fields that a test fills in beforehand. Only PutTureenData changes
// them, so a test can compare the fields before and after Exec.
class FakeStore final : public ClusterStore {
 public:
  pg::connect::ConnectorPtr GetConnector() const override { return nullptr; }
  core::Result<std::vector<std::string>> GetSlavesConnstrs(const core::Context&, const RepGroup&,
                                                           const ClusterData&) override {
    // No test here fills this list, so the removal sees no connection string for any standby.
    return slaves;
  }
  core::Result<std::pair<TureenData, ClusterData>> GetTureenAndClusterData(const core::Context&) override {
    return std::pair{layout, data};
  }
  core::Result<RepGroup> GetRepGroup(const core::Context&, const std::string& shard) override {
    // Just the configured group is known. Renaming it to shard-9 therefore makes the lookup of
    // shard-1 fail with "no data: shard shard-1", which the unknown shard case expects.
    if (shard != group.MarloName) return core::Fail(core::Errorf("no data: shard {}", shard));
    return group;
  }
  core::Result<std::vector<KeeperStatus>> GetKeepersInfo(const core::Context&, const RepGroup&) override {
    return keepers;
  }
  core::Error PutTureenData(const core::Context&, const TureenData& l) override {
    // The counter shows that a write took place even when the layout written equals the old one;
    // the new layout is kept so that a test can look into it.
    ++puts;
    layout = l;
    return {};
  }
  std::string GetClusterName() const override { return "c"; }
  core::Error WaitLeaderRWState(const core::Context&, const ClusterData&, const std::vector<RepGroup>&) override {
    // The text differs from the one in NoDaemons, so an error that reaches the test tells which of
    // the two waits ended the run.
    return core::New("no wait in this test");
  }
  core::Result<pg::connect::ConnectPtr> GetVelhaConnection(const core::Context&, const RepGroup&,
                                                           const ClusterData&) override {
    return core::Fail(core::New("no velha in this test"));
  }

  TureenData layout;
  ClusterData data;
  // Status 1 lets the removal pass its readiness check; the "group not ready" case sets it to 0
  // and gets ErrNotReady.
  RepGroup group{.Status = 1, .MarloName = "shard-1", .StorePrefix = "p"};
  std::vector<KeeperStatus> keepers;
  std::vector<std::string> slaves;
  int puts = 0;
};

// Fails each wait at once. Exec without force returns this error, which gives a test a fixed
// stopping point just after the layout has been written.
class NoDaemons final : public Rezaradi {
 public:
  core::Error WaitRezaradiApplyConfig(const core::Context&, std::string_view, std::string_view, std::string_view,
                                      bool) override {
    return core::New("no daemon in this test");
  }
};

// Each case starts from a layout in which h3 could be removed, spoils one thing or picks another
// node, and expects one particular refusal. The cases share the check that nothing was written.
TEST(ReplicaRmTest, RefusesBeforeChangingAnything) {
  core::FakeClock clock(core::Time::Now());
  // shard-1: leader on h1, standbys on h2 and h3; shard-2 on h1 and h2.
  auto base = [&] {
    auto s = std::make_shared<FakeStore>();
    s->layout.Layout["h1"] = NodeLayout{{Entry("shard-1", 1, "leader"), Entry("shard-2", 1, "leader")}};
    s->layout.Layout["h2"] = NodeLayout{{Entry("shard-1", 2), Entry("shard-2", 2)}};
    // h3 holds shard-1 alone, so removing it leaves shard-2 with both its entries. That is why the
    // cases about readiness, the last keeper and the stale leader use h3: the standby minimum does
    // not get in their way.
    s->layout.Layout["h3"] = NodeLayout{{Entry("shard-1", 3)}};
    s->data.Spec.MarloSpec.MinSynchronousStandbys = 1;
    // The order matters to the cases that change single records: index 0 is the leader on h1 and
    // index 2 the standby on h3.
    s->keepers = {Status(1, ek::StateLeaderRW, true, clock), Status(2, ek::StateFollower, true, clock),
                  Status(3, ek::StateFollower, true, clock)};
    return s;
  };
  struct Case {
    const char* name;
    std::string node;
    std::function<void(FakeStore&)> change;
    std::string want;
  };
  // In the first case shard-1 has three entries; without h2 a leader and one standby are left,
  // which is short of the minimum of 2, so the error asks for 1.
  const std::vector<Case> cases = {
      {"below the minimum of synchronous standbys", "h2",
       [](FakeStore& s) { s.data.Spec.MarloSpec.MinSynchronousStandbys = 2; },
       "require set minSynchronousStandbys = 1"},
      {"minimum unset and nothing left", "h2",
       [](FakeStore& s) {
         // With h1 and h3 gone, h2 has the last entries. An unset minimum does not switch the
         // check off: nothing would be left after the removal, and the error asks for 0.
         s.data.Spec.MarloSpec.MinSynchronousStandbys.reset();
         s.layout.Layout.erase("h1");
         s.layout.Layout.erase("h3");
       },
       "require set minSynchronousStandbys = 0"},
      {"unknown shard", "h3", [](FakeStore& s) { s.group.MarloName = "shard-9"; }, "no data: shard shard-1"},
      {"node without an instance of the shard", "h4",
       [](FakeStore& s) { s.layout.Layout["h4"] = NodeLayout{{Entry("shard-2", 3)}}; },
       "node h4 not found in shard-1"},
      {"group not ready", "h3", [](FakeStore& s) { s.group.Status = 0; },
       "replication group not ready for node addition"},
      {"last keeper", "h3", [](FakeStore& s) { s.keepers.resize(1); },
       "unable to remove the last keeper in replication group"},
      {"the fresh leader", "h1",
       [](FakeStore& s) {
         // h1's entries gone from the count would leave shard-2 with one.
         s.layout.Layout["h3"].Keepers.push_back(Entry("shard-2", 3));
       },
       "node h1 is master"},
      {"a stale leader with no fresh one beside it", "h3",
       [&](FakeStore& s) {
         // The roles are swapped: h1 now follows and h3 was last seen as a read-only leader. No
         // fresh leader contradicts the old record, so h3 still counts as the primary and may not
         // go.
         s.keepers[0] = Status(1, ek::StateFollower, true, clock);
         s.keepers[2] = Status(3, ek::StateLeaderRO, false, clock);
       },
       "node h3 is master"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case keeps one case's change out of the next.
    auto s = base();
    c.change(*s);
    // Copied after the change, so the comparison below shows what Exec did and not what the case
    // prepared.
    const auto before = s->layout;
    auto rc = NewRmCase(s, std::make_shared<NoDaemons>(), "shard-1", c.node);
    ASSERT_TRUE(rc) << rc.error().Text();
    (*rc)->WithClock(&clock);
    auto err = (*rc)->Exec(core::Context::Background());
    EXPECT_EQ(err.Text(), c.want);
    // Both checks are needed: writing back an equal layout would pass the comparison but raise the
    // count.
    EXPECT_EQ(s->puts, 0);
    EXPECT_EQ(s->layout, before);
  }
}

TEST(ReplicaRmTest, AStaleLeaderBesideAFreshOneIsRemoved) {
  core::FakeClock clock(core::Time::Now());
  auto s = std::make_shared<FakeStore>();
  s->layout.Layout["h1"] = NodeLayout{{Entry("shard-1", 1, "leader")}};
  s->layout.Layout["h2"] = NodeLayout{{Entry("shard-1", 2)}};
  s->layout.Layout["h3"] = NodeLayout{{Entry("shard-1", 3)}};
  s->data.Spec.MarloSpec.MinSynchronousStandbys = 1;
  // h3 claims to lead as well, but its record is old while h1's is fresh. The fresh leader wins,
  // so h3 is treated as a former primary and can be removed.
  s->keepers = {Status(1, ek::StateLeaderRW, true, clock), Status(2, ek::StateFollower, true, clock),
                Status(3, ek::StateLeaderRW, false, clock)};
  auto rc = NewRmCase(s, std::make_shared<NoDaemons>(), "shard-1", "h3");
  ASSERT_TRUE(rc);
  (*rc)->WithClock(&clock);
  // No standby string names h3: the standby check is skipped; the layout
  // goes without h3, then the daemon wait fails (not forced).
  auto err = (*rc)->Exec(core::Context::Background());
  EXPECT_EQ(err.Text(), "no daemon in this test");
  // The layout was written once and stays written although the run then ended with an error: a
  // failed daemon wait does not put h3 back.
  EXPECT_EQ(s->puts, 1);
  EXPECT_FALSE(s->layout.Layout.contains("h3"));
  EXPECT_TRUE(s->layout.Layout.contains("h2"));
}

// Each row leaves out exactly one argument, so the text shows which check fired. The cause stands
// before the sentinel's text, and core::Is still finds ErrInvalidParam in the wrapped error.
TEST(ReplicaRmTest, ConstructorChecksItsArguments) {
  auto s = std::make_shared<FakeStore>();
  auto d = std::make_shared<NoDaemons>();
  struct Case {
    ClusterStorePtr store;
    RezaradiPtr daemons;
    std::string shard, node, want;
  };
  for (const auto& c : std::vector<Case>{
           {nullptr, d, "s", "n", "cluster store not set: invalid param"},
           {s, nullptr, "s", "n", "rezaradi client not set: invalid param"},
           {s, d, "", "n", "shard not set: invalid param"},
           {s, d, "s", "", "node not set: invalid param"},
       }) {
    auto rc = NewRmCase(c.store, c.daemons, c.shard, c.node);
    ASSERT_FALSE(rc);
    EXPECT_EQ(rc.error().Text(), c.want);
    EXPECT_TRUE(core::Is(rc.error(), ErrInvalidParam));
  }
}

TEST(ReplicaConnstrTest, PicksTheStringOfTheWholeHost) {
  const std::vector<std::string> strs = {"dbname=postgres host=10.0.0.10 port=6432",
                                         "dbname=postgres host=10.0.0.1 port=6432"};
  EXPECT_EQ(common::CalcReplicaConnectionString(strs, "10.0.0.1"), strs[1]);
  EXPECT_EQ(common::CalcReplicaConnectionString(strs, "10.0.0.10"), strs[0]);
  // A prefix of both addresses matches neither. No match gives an empty string, not an error, and
  // callers test for that.
  EXPECT_EQ(common::CalcReplicaConnectionString(strs, "10.0.0"), "");
  EXPECT_EQ(common::CalcReplicaConnectionString({}, "10.0.0.1"), "");
}

}  // namespace
}  // namespace vvz::cases::shard::replica::rm
