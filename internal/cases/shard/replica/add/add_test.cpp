// Shard replica addition on a real etcd, with the node daemons faked (no
// daemon runs here): every check refuses before anything is written, and
// an addition that passes them stores the layout once, with the ports the
// layout chooses, before it waits for the new keepers.

#include <gtest/gtest.h>

#include <map>

#include "internal/cases/shard/replica/add/add.h"
#include "internal/cases/shard/replica/add/cluster_store.h"
#include "internal/cluster/test_fixture.h"
#include "internal/entities/keeper/states.h"
#include "internal/json/json.h"

namespace vvz::cases::shard::replica::add {
namespace {

using namespace std::chrono_literals;
namespace keeper = entities::keeper;
using entities::cluster::KeeperInfo;
using entities::cluster::NewDefaultNode;

// Answers for the node daemons from a table the test fills, and treats the first apply request as
// the moment the new keepers start to publish.
class FakeDaemons final : public Rezaradi {
 public:
  // Keyed by the name the case asks for. The case shares this object, so a test may still change
  // the table after it has built the case.
  std::map<std::string, DaemonInfo> hosts;
  std::vector<std::string> asked;
  // Run once, when the first daemon is asked to apply the stored layout:
  // what the new keepers publish from then on.
  std::function<void()> onApply;
  DaemonInfo GetStatus(const core::Context&, std::string_view host, std::string_view) override {
    asked.emplace_back(host);
    auto it = hosts.find(std::string(host));
    // A host missing from the table looks like one whose daemon is down, so erasing an entry is
    // enough to simulate that.
    return it == hosts.end() ? DaemonInfo{.Status = "UNAVAILABLE"} : it->second;
  }
  core::Error WaitRezaradiApplyConfig(const core::Context&, std::string_view, std::string_view, std::string_view,
                                      bool) override {
    // The callback is taken out before it runs, so an addition that waits on two hosts publishes
    // its documents once.
    if (onApply) std::exchange(onApply, nullptr)();
    return {};
  }
};

// Accepts all addresses; it is here because NewAddCase refuses a null resolver.
class NoResolver final : public Resolver {
 public:
  core::Error ValidateAddress(std::string_view) const override { return {}; }
};

// A keeper's status document as its keeper publishes it.
keeper::KeeperInfo Status(const std::string& uid, const std::string& host, const std::string& port,
                          const std::string& velhaPort, const keeper::InstantState& state, bool healthy) {
  // The update time stays empty, and a test that needs a particular one sets it itself. There is
  // no lumo port because the wait does not compare it.
  keeper::KeeperInfo k;
  k.UID = uid;
  k.PostgresState = keeper::PostgresState{};
  k.PostgresState->ListenAddress = host;
  k.PostgresState->Port = port;
  k.PostgresState->VelhaPort = velhaPort;
  k.PostgresState->State = state;
  k.PostgresState->Healthy = healthy;
  return k;
}

// The one address given is what the address look-up matches, so a node passed as that address
// resolves to the host this answer stands under.
DaemonInfo Up(std::string address) { return DaemonInfo{.Status = "OK", .NetInterfaces = {std::move(address)}}; }

// Derives the other ports from the PostgreSQL one: 5432 gives 6432 and 7432, and 5433 gives 6433
// and 7433.
KeeperInfo Entry(const std::string& shard, int uid, const char* role, int port) {
  KeeperInfo k;
  k.Id = {shard, uid};
  k.PgPort = port;
  k.LumoPort = port + 1000;
  k.VelhaPort = port + 2000;
  k.InitialRole = keeper::InstantRole(role);
  return k;
}

// Gives each test a stored cluster of two shards on h1 and h2, with h3 up but without keepers, and
// builds cases that talk to the fake daemons.
class ReplicaAddTest : public cluster::testing::ClusterStoreTest {
 protected:
  // The starting point the expected values rest on: shard-1 has ids 1 and 2, so its next keeper is
  // 3, and the hosts added later have all their ports free.
  void SetUp() override {
    ClusterStoreTest::SetUp();
    daemons_ = std::make_shared<FakeDaemons>();
    daemons_->hosts = {{"h1", Up("198.18.0.11")}, {"h2", Up("198.18.0.12")}, {"h3", Up("198.18.0.13")}};
    TureenData layout;
    layout.FormatVersion = 1;
    layout.ClusterUUID = "uuid-1";
    // With two entries in shard-1 the factor is already reached, so additions to it log the policy
    // warning and still go ahead.
    layout.Spec.Repfactor = 1;
    layout.Spec.PGsInitialPort = 5432;
    layout.Spec.LumoInitialPort = 6432;
    layout.Spec.VelhaInitialPort = 7432;
    layout.Layout["h1"].Keepers = {Entry("shard-1", 1, "leader", 5432)};
    layout.Layout["h2"].Keepers = {Entry("shard-1", 2, "follower", 5432), Entry("shard-2", 1, "leader", 5433)};
    ASSERT_FALSE(cs_->PutTureenData(ctx_, layout));
    ClusterData data;
    data.FormatVersion = 1;
    ASSERT_FALSE(cs_->PutClusterData(ctx_, data));
    // Status 1 passes the ready check in Exec; shard-2 has 0 so that a test can see that check
    // refuse.
    ASSERT_FALSE(cs_->PutRepGroups(ctx_, {{1, Group(1, "shard-1")}, {2, Group(0, "shard-2")}}));
    entities::shard::ShardSpec spec;
    // One standby exists in shard-1, which leaves room for two more; the tests add two to pass and
    // three to be refused.
    spec.MaxStandbys = 3;
    spec.PGParameters = entities::shard::PGParameters{};
    spec.PGHBA = std::vector<std::string>{};
    auto e1 = cs_->ShardInit(ctx_, Group(1, "shard-1"), spec);
    ASSERT_FALSE(e1) << e1.Text();
    ASSERT_FALSE(cs_->ShardInit(ctx_, Group(0, "shard-2"), spec));
  }
  RepGroup Group(int status, const std::string& name) {
    return {status, name, cs_->CalcMarloKey()};
  }
  // Dumps the cluster's keys with their values, so comparing two dumps shows a changed value as
  // well as an added or removed key.
  std::string Keys() {
    auto list = raw_->List(ctx_, "korvane/" + ClusterName() + "/", false);
    EXPECT_TRUE(list) << list.error().Text();
    std::string out;
    if (list) {
      for (const auto& kv : *list) out += kv.Key + "=" + kv.Value + "\n";
    }
    return out;
  }
  // Uses the fixture's log unless a test brings its own, and polls every 50 ms so that a wait sees
  // a new document well within the short deadlines.
  core::Result<AddCasePtr> Make(std::vector<ShardNodesPair> pairs, logger::LoggerPtr log = nullptr) {
    auto c = NewAddCase(NewClusterView(cs_), daemons_, std::make_shared<NoResolver>(), std::move(pairs));
    if (c) (*c)->WithLogger(log ? log : log_).WithCheckInterval(50ms);
    return c;
  }
  // Whether the wait for the new keepers ended, by its log line.
  static bool KeeperWaitEnded(const entities::entitytest::RecordingLogger& log) {
    // Exec logs this line right after waitForKeeper succeeds, so it tells a finished keeper wait
    // from a later one that ran into the deadline.
    for (const auto& e : log.Entries()) {
      if (e.message == "keeper added to shard") return true;
    }
    return false;
  }

  std::shared_ptr<FakeDaemons> daemons_;
};

// Each case leaves out one part and keeps the others valid, so the text shows which check
// answered. The calls are made while the table is built, and the loop only compares.
TEST_F(ReplicaAddTest, TheConstructorRefusesMissingParts) {
  auto pair = std::vector<ShardNodesPair>{{"shard-1", {NewDefaultNode("h3", keeper::RoleFollower)}}};
  auto store = NewClusterView(cs_);
  auto resolver = std::make_shared<NoResolver>();
  struct Case {
    std::string name;
    core::Result<AddCasePtr> got;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no store", NewAddCase(nullptr, daemons_, resolver, pair), "cluster store not set: invalid param"},
      {"no pairs", NewAddCase(store, daemons_, resolver, {}), "nothing to add"},
      {"no client", NewAddCase(store, nullptr, resolver, pair), "rezaradi client not set: invalid param"},
      {"no shard name", NewAddCase(store, daemons_, resolver, {{"", pair[0].Nodes}}), "empty shard name: invalid param"},
      {"no nodes", NewAddCase(store, daemons_, resolver, {{"shard-1", {}}}), "empty nodes for shard shard-1: invalid param"},
      {"no resolver", NewAddCase(store, daemons_, nullptr, pair), "resolver not set: invalid param"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_EQ(c.got.error().Text(), c.want) << c.name;
  }
}

// Runs the cases against one unchanged cluster. Each must get past the checks that come before its
// own, so the expected texts also pin the order of the checks.
TEST_F(ReplicaAddTest, EveryCheckRefusesBeforeAnythingIsWritten) {
  auto follower = [](const char* h) { return NewDefaultNode(h, keeper::RoleFollower); };
  struct Case {
    std::string name;
    std::vector<ShardNodesPair> pairs;
    std::string want;
  };
  // In the maxStandbys case 3 + 2 - 1 = 4 standbys exceed 3. The daemons of h4 and h5 do not
  // answer either, but the limit is checked first; h4 alone needs 1 + 2 - 1 = 2 and so reaches the
  // daemon check.
  const std::vector<Case> cases = {
      {"a shard no entry carries", {{"shard-9", {follower("h3")}}}, "shard name shard-9 not found"},
      {"a leader", {{"shard-1", {NewDefaultNode("h3", keeper::RoleLeader)}}}, "node h3 is leader, can't adding shard"},
      {"a host of the shard", {{"shard-1", {follower("h2")}}},
       "node name h2 was found in cluster nodes, please check node name"},
      {"an address a daemon claims, of a host of the shard", {{"shard-1", {follower("198.18.0.12")}}},
       "node name h2 was found in cluster nodes, please check node name"},
      {"two nodes of one address", {{"shard-1", {follower("h3"), NewDefaultNode("h3", keeper::RoleReferee)}}},
       "referee h3 already presents as follower"},
      {"the same host twice through two pairs", {{"shard-1", {follower("h3")}}, {"shard-1", {follower("h3")}}},
       "node name h3 was found in cluster nodes, please check node name"},
      {"more standbys than maxStandbys", {{"shard-1", {follower("h3"), follower("h4"), follower("h5")}}},
       "not enough maxStandbys value"},
      {"a node whose daemon does not answer", {{"shard-1", {follower("h4")}}},
       "rezaradi status on node h4 is not OK, current status UNAVAILABLE"},
      {"a group still being added", {{"shard-2", {follower("h3")}}}, "replication group not ready for node addition"},
  };
  // Taken once for all cases: a write by one of them would also show in those that follow.
  const std::string before = Keys();
  for (const auto& c : cases) {
    auto add = Make(c.pairs);
    ASSERT_TRUE(add) << add.error().Text();
    auto err = (*add)->Exec(ctx_);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Text(), c.want) << c.name;
    EXPECT_EQ(Keys(), before) << c.name;
  }
  // The address case logs its renaming before it is refused, so the warning is there although
  // nothing was added.
  auto warnings = log_->Messages(logger::Level::Warn);
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "node 198.18.0.12 will be added to shard shard-1 as h2"),
            warnings.end());
}

// The node to add, h3, is up; it is h2, a host already in the layout, that cannot say whether the
// address is its own.
TEST_F(ReplicaAddTest, ALayoutHostWhoseDaemonIsDownStopsTheAddressLookUp) {
  daemons_->hosts.erase("h2");
  auto add = Make({{"shard-1", {NewDefaultNode("h3", keeper::RoleFollower)}}});
  ASSERT_TRUE(add);
  const std::string before = Keys();
  auto err = (*add)->Exec(ctx_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "cannot add h3 to shard, node h2 has an unsatisfactory status: UNAVAILABLE");
  EXPECT_EQ(Keys(), before);
}

// Two nodes are the most the limit allows here: 2 + 2 - 1 = 3. The referee comes first in the
// pair, so its wait must end before the follower's begins.
TEST_F(ReplicaAddTest, ThePassedAdditionStoresTheLayoutThenWaitsForTheKeepers) {
  // A referee is recognised by its own fresh status in state REFEREE at
  // its address and ports; the follower's wait then keeps going (no
  // keeper here).
  daemons_->onApply = [this] {
    // Ids 1 and 2 are taken in shard-1, so the first node added becomes keeper_3, at the first
    // ports of the empty host h3.
    auto referee = Status("keeper_3", "h3", "5432", "7432", keeper::StateReferee, true);
    ASSERT_FALSE(cs_->PutKeeperInfo(ctx_, Group(1, "shard-1"), "keeper_3", referee));
  };

  auto add = Make({{"shard-1", {NewDefaultNode("h3", keeper::RoleReferee), NewDefaultNode("198.18.0.14", keeper::RoleFollower)}}});
  ASSERT_TRUE(add);
  // This host is not in the layout, so the look-up leaves the address as it is; the entry is
  // needed for the later status check of the node itself.
  daemons_->hosts["198.18.0.14"] = Up("198.18.0.14");
  auto [ctx, cancel] = core::WithTimeout(ctx_, 3s);
  auto err = (*add)->Exec(ctx);
  cancel();
  // Reaching the deadline shows that the checks passed and the writes were made, as a refusal
  // would have returned its own error.
  ASSERT_TRUE(core::Is(err, core::ErrDeadlineExceeded)) << (err ? err.Text() : "no error");

  auto layout = cs_->GetTureenData(ctx_);
  ASSERT_TRUE(layout) << layout.error().Text();
  ASSERT_EQ(layout->Layout["h3"].Keepers.size(), 1u);
  const auto& r = layout->Layout["h3"].Keepers[0];
  EXPECT_EQ(r.Id.RepGroup, "shard-1");
  EXPECT_EQ(r.Id.Uid, 3);
  EXPECT_EQ(r.InitialRole, keeper::RoleReferee);
  EXPECT_EQ(r.PgPort, 5432);  // the host's first free ports, from the initial ones
  EXPECT_EQ(r.LumoPort, 6432);
  EXPECT_EQ(r.VelhaPort, 7432);
  ASSERT_EQ(layout->Layout["198.18.0.14"].Keepers.size(), 1u);
  // The second node gets the id after the referee's, though both were added in one run and stored
  // together.
  EXPECT_EQ(layout->Layout["198.18.0.14"].Keepers[0].Id.Uid, 4);
  auto data = cs_->GetClusterData(ctx_);
  ASSERT_TRUE(data);
  // The setup does not set this; Exec turns it on before it stores the layout.
  EXPECT_TRUE(data->Spec.MarloSpec.AutomaticPgRestart);

  // Only the referee can cause this line, since no document is published for the follower's
  // keeper_4.
  bool refereeDone = false;
  for (const auto& e : log_->Entries()) {
    if (e.message == "keeper added to shard") refereeDone = true;
  }
  EXPECT_TRUE(refereeDone) << "the referee's wait did not end";
}

// Covers ports taken from the layout's initial values as well as ports given with the node. The
// refusal comes from AddKeeper on the local layout, ahead of both writes.
TEST_F(ReplicaAddTest, PortsNoInstanceCanListenOnAreRefusedBeforeAnythingIsWritten) {
  // A layout without initial ports once gave the new keeper ports 0.
  auto original = cs_->GetTureenData(ctx_);
  ASSERT_TRUE(original) << original.error().Text();
  // Without a daemon h4 would be refused for its status before its ports are looked at.
  daemons_->hosts["h4"] = Up("198.18.0.14");
  auto follower = [](const char* h) { return NewDefaultNode(h, keeper::RoleFollower); };
  entities::cluster::Node explicitZero{.Host = "h4", .Role = keeper::RoleFollower, .PGPort = 0, .LumoPort = 6500,
                                       .VelhaPort = 7500};
  struct Case {
    std::string name;
    entities::cluster::TureenSpec spec;
    std::vector<ShardNodesPair> pairs;
    std::string want;
  };
  // In the last case the first pair is valid and already entered in the local layout when the
  // second fails, so it shows that no part of a run is stored. The second pair needs 1 + 3 - 1 = 3
  // standbys, just within the limit.
  const std::vector<Case> cases = {
      {"no initial ports", {.Repfactor = 1}, {{"shard-1", {follower("h3")}}},
       "invalid port for node h3: PostgreSQL port 0, lumo port 0, velha port 0 (each must be from 1 to 65535)"},
      {"no velha initial port",
       {.Repfactor = 1, .PGsInitialPort = 5432, .LumoInitialPort = 6432},
       {{"shard-1", {follower("h3")}}},
       "invalid port for node h3: PostgreSQL port 5432, lumo port 6432, velha port 0 (each must be from 1 to 65535)"},
      {"an initial port past the last one",
       {.Repfactor = 1, .PGsInitialPort = 65536, .LumoInitialPort = 6432, .VelhaInitialPort = 7432},
       {{"shard-1", {follower("h3")}}},
       "invalid port for node h3: PostgreSQL port 65536, lumo port 6432, velha port 7432 (each must be from 1 to "
       "65535)"},
      {"a given port 0 in a later pair",
       original->Spec,
       {{"shard-1", {follower("h3")}}, {"shard-1", {explicitZero}}},
       "invalid port for node h4: PostgreSQL port 0, lumo port 6500, velha port 7500 (each must be from 1 to 65535)"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, stored before the snapshot, so that the comparison covers only
    // what Exec writes.
    TureenData layout = *original;
    layout.Spec = c.spec;
    ASSERT_FALSE(cs_->PutTureenData(ctx_, layout)) << c.name;
    const std::string before = Keys();
    auto add = Make(c.pairs);
    ASSERT_TRUE(add) << add.error().Text();
    // Keeps the test from hanging: if the ports were accepted, Exec would go on to wait for a
    // keeper that never reports.
    auto [ctx, cancel] = core::WithTimeout(ctx_, 5s);
    auto err = (*add)->Exec(ctx);
    cancel();
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(core::Is(err, entities::cluster::ErrInvalidPort)) << c.name << ": " << err.Text();
    EXPECT_EQ(err.Text(), c.want) << c.name;
    EXPECT_EQ(Keys(), before) << c.name << ": the layout and the cluster document stay as they were";
  }
}

TEST_F(ReplicaAddTest, OnlyTheNewKeeperRunningAtItsAddressAndPortsEndsItsWait) {
  // The new entry of h3 is keeper_3 with ports 5432/6432/7432. Each case
  // runs the addition again from the same layout, with the status
  // documents the group had before (left) and those published once the
  // layout is stored (docs); the wait for the keeper must end only when
  // that very keeper runs as a member of the group.
  auto original = cs_->GetTureenData(ctx_);
  ASSERT_TRUE(original) << original.error().Text();
  const RepGroup group = Group(1, "shard-1");
  // Far enough in the past to fail the freshness check. Its case has no earlier document for
  // keeper_3, so that check alone must refuse it.
  const std::string stale = "2001-02-03T04:05:06Z";
  struct Doc {
    std::string key;
    keeper::KeeperInfo info;
    std::string updated = {};  // empty: stamped now, less age
    int age = 0;               // seconds
  };
  struct Case {
    std::string name;
    keeper::InstantRole role;
    std::vector<Doc> docs;
    bool ends;
    std::vector<Doc> left = {};
  };
  // Still fresh: its keeper stopped a moment ago.
  const auto removed =
      Doc{"keeper_3", Status("keeper_3", "h3", "5432", "7432", keeper::StateFollower, true), "", 3};
  const auto follower = keeper::RoleFollower;
  // A healthy follower of the group on h2 with the same port numbers as the new entry; its
  // presence must not end the wait for h3.
  const auto other = Doc{"keeper_2", Status("keeper_2", "h2", "5432", "7432", keeper::StateFollower, true)};
  // Most refusals change one thing in an otherwise matching document: state, health, id, port,
  // address or time. The last two share the removed keeper's document and differ in whether a
  // newer one follows.
  const std::vector<Case> cases = {
      {"no status yet", follower, {other}, false},
      {"the new keeper just started, its instance not yet",
       follower,
       {other, {"keeper_3", Status("keeper_3", "h3", "5432", "7432", "", false)}},
       false},
      {"its instance up, not yet a member",
       follower,
       {other, {"keeper_3", Status("keeper_3", "h3", "5432", "7432", keeper::StateWaitVelha, true)}},
       false},
      {"its instance in error",
       follower,
       {other, {"keeper_3", Status("keeper_3", "h3", "5432", "7432", keeper::StateNodeError, true)}},
       false},
      {"a follower state with the instance down",
       follower,
       {other, {"keeper_3", Status("keeper_3", "h3", "5432", "7432", keeper::StateFollower, false)}},
       false},
      {"another keeper of the same host",
       follower,
       {other, {"keeper_9", Status("keeper_9", "h3", "5433", "7433", keeper::StateFollower, true)}},
       false},
      {"the new keeper's id at other ports",
       follower,
       {other, {"keeper_3", Status("keeper_3", "h3", "5433", "7432", keeper::StateFollower, true)}},
       false},
      {"the new keeper's id at another address",
       follower,
       {other, {"keeper_3", Status("keeper_3", "198.18.0.13", "5432", "7432", keeper::StateFollower, true)}},
       false},
      {"a status document left from before",
       follower,
       {other, {"keeper_3", Status("keeper_3", "h3", "5432", "7432", keeper::StateFollower, true), stale}},
       false},
      {"the new keeper streaming", follower,
       {other, {"keeper_3", Status("keeper_3", "h3", "5432", "7432", keeper::StateFollower, true)}}, true},
      {"a referee with WAL as the extension reports it",
       keeper::RoleRefereeWithWal,
       {other, {"keeper_3", Status("keeper_3", "h3", "5432", "7432", keeper::StateReferee, true)}},
       true},
      {"a referee still a follower", keeper::RoleReferee,
       {other, {"keeper_3", Status("keeper_3", "h3", "5432", "7432", keeper::StateFollower, true)}}, false},
      {"the fresh document of a removed keeper of the same id", follower, {}, false, {other, removed}},
      {"a removed keeper's document, then the new keeper streaming", follower,
       {{"keeper_3", Status("keeper_3", "h3", "5432", "7432", keeper::StateFollower, true)}}, true,
       {other, removed}},
  };
  // Stores a document in one of two ways. An ASSERT in here leaves only the lambda, so the failure
  // is recorded while the calling loop carries on.
  auto put = [&](const std::string& name, Doc d) {
    if (d.updated.empty() && d.age == 0) {
      ASSERT_FALSE(cs_->PutKeeperInfo(ctx_, group, d.key, d.info)) << name;
      return;
    }
    // With an age of 3 the time is now less three seconds, which keeps it apart from the document
    // published later even if times are written in whole seconds.
    d.info.Updated = !d.updated.empty() ? d.updated
                                        : core::Time::Now().Add(core::Duration(std::chrono::seconds(-d.age))).RFC3339();
    auto text = json::TryEncode(d.info);
    ASSERT_TRUE(text) << name;
    // Written straight to the key, because PutKeeperInfo would stamp the present time over the
    // chosen one.
    ASSERT_FALSE(raw_->Put(ctx_, cs_->KeeperInfoKey(group, d.key), *text)) << name;
  };
  for (const auto& c : cases) {
    // Storing the original layout frees h3 and id 3 again, and the documents of the previous case
    // go too, so each case adds keeper_3 afresh.
    ASSERT_FALSE(cs_->PutTureenData(ctx_, *original)) << c.name;
    ASSERT_FALSE(raw_->Delete(ctx_, cs_->KeepersInfoPrefix(group), true)) << c.name;
    // Must be in place before Exec, which notes their update times before it stores the layout.
    for (const auto& d : c.left) put(c.name, d);
    daemons_->onApply = [&] {
      for (const auto& d : c.docs) put(c.name, d);
    };
    // A log of its own for each case, as the line of an earlier finished wait would otherwise
    // count for this one.
    auto log = std::make_shared<entities::entitytest::RecordingLogger>();
    auto add = Make({{"shard-1", {NewDefaultNode("h3", c.role)}}}, log);
    ASSERT_TRUE(add) << add.error().Text();
    // No instance runs here: after the keeper's wait the addition waits on
    // the group's primary until the deadline.
    auto [ctx, cancel] = core::WithTimeout(ctx_, 1500ms);
    auto err = (*add)->Exec(ctx);
    cancel();
    EXPECT_TRUE(core::Is(err, core::ErrDeadlineExceeded)) << c.name << ": " << (err ? err.Text() : "no error");
    // The error is the deadline whether or not the keeper was accepted, so the log line is what
    // tells the two outcomes apart.
    EXPECT_EQ(KeeperWaitEnded(*log), c.ends) << c.name;
  }
}

}  // namespace
}  // namespace vvz::cases::shard::replica::add
