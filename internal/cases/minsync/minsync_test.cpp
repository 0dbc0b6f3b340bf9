// The synchronous-standby adjustment against a real etcd and two groups of
// PostgreSQL 15 whose velha_db holds velha's views as a stand-in, so the
// followers can be put into every state the adjustment distinguishes.

#include "internal/cases/minsync/minsync.h"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/adapter/etcd/connect.h"
#include "internal/cases/minsync/cluster_store.h"
#include "internal/cluster/store.h"
#include "internal/logger/silent/silent.h"
#include "internal/pg/connect/errors.h"
#include "internal/testsupport/cluster/cluster.h"

namespace vvz::cases::minsync {
namespace {

// Sums what the updater adds; write adds 1 for each stored value, so n is the number of writes.
class Counter final : public metrics::IntCounter {
 public:
  void Add(const core::Context&, int64_t v, const std::vector<metrics::Attr>&) override { n += v; }
  std::atomic<int64_t> n{0};
};

struct Node {
  int id;
  const char* host;
  const char* activity;  // "ACTIVE" or "IDLE"
};

// Shares one cluster of two groups among its tests. The helpers set the layout, configuration,
// shard values and velha rows, and as these outlast a test, each test sets what it depends on.
class MinSync : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = testsupport::cluster::Start(testsupport::cluster::NewOptions().WithGroups(2).WithName("minsync"));
    if (!started) {
      // A failure is kept in error_ rather than asserted here, so that SetUp can fail each test
      // with the reason before its body runs.
      error_ = started.error().Text();
      return;
    }
    cluster_ = std::move(*started);
    entities::store::ClusterStoreConnInfo info;
    info.ClusterName = cluster_->Name();
    // Joins the endpoints with commas; the separator is left out while the string is still empty.
    for (const auto& e : cluster_->StoreEndpoints())
      info.StoreConnInfo.Endpoints += (info.StoreConnInfo.Endpoints.empty() ? "" : ",") + e;
    auto log = logger::silent::New();
    auto raw = adapter::etcd::NewStoreFromConnInfo(core::Context::Background(), info, log);
    if (!raw) {
      error_ = "store: " + raw.error().Text();
      return;
    }
    auto cs = cluster::NewClusterStore(info, log, *raw);
    if (!cs) {
      error_ = "cluster store: " + cs.error().Text();
      return;
    }
    store_ = *cs;
  }
  // The store is closed and released before the cluster that serves it. It is null when the setup
  // stopped early.
  static void TearDownTestSuite() {
    if (store_) (void)store_->Close();
    store_.reset();
    cluster_.reset();
  }
  void SetUp() override { ASSERT_TRUE(error_.empty()) << error_; }

  static core::Context Ctx() { return core::Context::Background(); }

  // The group's view: a leader row (unless none) and the given followers.
  static void View(int group, bool leader, const std::vector<Node>& followers) {
    // Old rows go first, so a call replaces the group's state. Followers carry leader_id 1 and the
    // tests number them from 2, so leader_id=id matches the leader's row alone, or nothing when
    // leader is false.
    std::string sql = "delete from velha.node_status;";
    if (leader) {
      sql += "insert into velha.node_status (id, host, leader_id, online, state, last_known_state, activity) "
             "values (1, 'host-l', 1, true, 'LEADER_RW', 'LEADER_RW', 'ACTIVE');";
    }
    for (const auto& n : followers) {
      sql += fmt::format(
          "insert into velha.node_status (id, host, leader_id, online, state, last_known_state, activity) "
          "values ({}, '{}', 1, true, 'FOLLOWER', 'FOLLOWER', '{}');",
          n.id, n.host, n.activity);
    }
    auto out = cluster_->GroupByID(group).server->Psql(sql, "velha_db");
    ASSERT_TRUE(out) << out.error().Text();
  }

  // Shard name to the hosts of its entries (none a referee).
  static void Layout(const std::map<std::string, std::vector<std::string>>& shards) {
    // Reads the stored record and replaces only its Layout, which leaves the other fields as they
    // were.
    auto t = store_->GetTureenData(Ctx());
    ASSERT_TRUE(t) << t.error().Text();
    t->Layout.clear();
    // Uids run on across the shards, so no two entries share one.
    int uid = 1;
    for (const auto& [shard, hosts] : shards) {
      for (const auto& h : hosts) {
        entities::cluster::KeeperInfo k;
        k.Id = {shard, uid++};
        k.InitialRole = entities::cluster::InstantRole("follower");
        // A host named under two shards gets an entry for each, as host-b does in one case below.
        t->Layout[h].Keepers.push_back(k);
      }
    }
    ASSERT_FALSE(store_->PutTureenData(Ctx(), *t));
  }

  static void Configured(std::optional<uint16_t> c) {
    auto cd = store_->GetClusterData(Ctx());
    ASSERT_TRUE(cd) << cd.error().Text();
    cd->Spec.MarloSpec.MinSynchronousStandbys = c;
    ASSERT_FALSE(store_->PutClusterData(Ctx(), *cd));
  }

  static entities::cluster::RepGroup Group(const std::string& shard) {
    auto g = store_->GetRepGroup(Ctx(), shard);
    EXPECT_TRUE(g) << g.error().Text();
    return g ? *g : entities::cluster::RepGroup{};
  }
  // Needs a stored record that already has a Cluster with a Spec. The put passes the entry just
  // read, as the updater does.
  static void SetShard(const std::string& shard, std::optional<uint16_t> s) {
    auto d = store_->GetShardData(Ctx(), Group(shard));
    ASSERT_TRUE(d) << d.error().Text();
    d->first.Cluster->Spec->MinSynchronousStandbys = s;
    auto put = store_->AtomicPutShardData(Ctx(), Group(shard), d->first, d->second);
    ASSERT_TRUE(put) << put.error().Text();
  }
  static std::optional<uint16_t> Shard(const std::string& shard) {
    auto d = store_->GetShardData(Ctx(), Group(shard));
    EXPECT_TRUE(d) << d.error().Text();
    // A missing level reads the same as a value that is not set.
    if (!d || !d->first.Cluster || !d->first.Cluster->Spec) return std::nullopt;
    return d->first.Cluster->Spec->MinSynchronousStandbys;
  }

  static inline std::string error_;
  static inline std::unique_ptr<testsupport::cluster::Cluster> cluster_;
  static inline cluster::ClusterStorePtr store_;
};

// A plain TEST, so it runs without the cluster.
TEST(SpecUpdater, RefusesAMissingStore) {
  auto u = NewSpecUpdater(nullptr);
  ASSERT_FALSE(u);
  EXPECT_TRUE(core::Is(u.error(), ErrStoreNotSet));
}

TEST_F(MinSync, TheShardsValueFollowsTheFollowersVelhaReports) {
  struct Case {
    const char* name;
    std::map<std::string, std::vector<std::string>> layout;
    std::optional<uint16_t> configured, shard1_before;
    std::vector<Node> followers1;  // group 2: a leader alone
    std::optional<uint16_t> shard1_after;
    // Tells a pass that lowers and restores from one that does nothing, since both can end with
    // the value they began with.
    int64_t writes;
  };
  const std::map<std::string, std::vector<std::string>> three = {
      {"shard-1", {"host-a", "host-b", "host-c"}}, {"shard-2", {"host-d", "host-e", "host-f"}}};
  // How some results come about, with C as the configured value. One follower idle: without host-c
  // shard-1 keeps 2 hosts, and 2 less one is 1. Fewer entries: C is 3 and one follower is active,
  // so 1 is written; none is idle, so 3 follows. Smallest shard: shard-1 still has 3 hosts, but
  // shard-2 has 2, which gives 1. Every host left out: 0 less one wraps to 65535, which is not
  // below 2, so nothing is written.
  const std::vector<Case> cases = {
      {"nothing configured: nothing read, nothing written", three, std::nullopt, 2,
       {{2, "host-b", "ACTIVE"}, {3, "host-c", "IDLE"}}, 2, 0},
      {"one follower idle: the smallest group without its host, less one", three, 2, 2,
       {{2, "host-b", "ACTIVE"}, {3, "host-c", "IDLE"}}, 1, 1},
      {"the follower is back: the configured value again", three, 2, 1,
       {{2, "host-b", "ACTIVE"}, {3, "host-c", "ACTIVE"}}, 2, 1},
      {"all active and at the configured value: nothing", three, 2, 2,
       {{2, "host-b", "ACTIVE"}, {3, "host-c", "ACTIVE"}}, 2, 0},
      {"fewer entries than configured, none idle: lowered, then restored in one pass",
       {{"shard-1", {"host-a", "host-b"}}, {"shard-2", {"host-d", "host-e", "host-f"}}}, 3, 3,
       {{2, "host-b", "ACTIVE"}}, 3, 2},
      {"the lowered value comes from the smallest shard of the layout",
       {{"shard-1", {"host-a", "host-b", "host-c", "host-g"}}, {"shard-2", {"host-d", "host-e"}}}, 3, 3,
       {{2, "host-b", "ACTIVE"}, {3, "host-c", "IDLE"}, {4, "host-g", "ACTIVE"}}, 1, 1},
      {"every host left out: no candidate", {{"shard-1", {"host-a", "host-b"}}, {"shard-2", {"host-b"}}}, 2, 2,
       {{2, "host-a", "IDLE"}, {3, "host-b", "IDLE"}}, 2, 0},
      {"a shard without its own value is never written", three, 2, std::nullopt,
       {{2, "host-b", "ACTIVE"}, {3, "host-c", "IDLE"}}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed ASSERT in a helper only leaves the helper; the wrapper makes it end the test.
    ASSERT_NO_FATAL_FAILURE(Layout(c.layout));
    ASSERT_NO_FATAL_FAILURE(Configured(c.configured));
    ASSERT_NO_FATAL_FAILURE(SetShard("shard-1", c.shard1_before));
    // Shard-2 has no value, so it is never written and the counter reflects shard-1 alone.
    ASSERT_NO_FATAL_FAILURE(SetShard("shard-2", std::nullopt));
    ASSERT_NO_FATAL_FAILURE(View(1, true, c.followers1));
    // Without a configured value group 2 is never asked: its view has no
    // leader, which would fail the pass.
    ASSERT_NO_FATAL_FAILURE(View(2, c.configured.has_value(), {}));
    auto counter = std::make_shared<Counter>();
    auto u = NewSpecUpdater(FromClusterStore(store_));
    ASSERT_TRUE(u);
    (*u)->WithCounter(counter);
    auto err = (*u)->Exec(Ctx());
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(Shard("shard-1"), c.shard1_after);
    EXPECT_EQ(Shard("shard-2"), std::nullopt);
    EXPECT_EQ(counter->n.load(), c.writes);
  }
}

TEST_F(MinSync, AGroupWithoutALeaderRowEndsThePass) {
  ASSERT_NO_FATAL_FAILURE(Layout({{"shard-1", {"host-a", "host-b"}}, {"shard-2", {"host-d"}}}));
  ASSERT_NO_FATAL_FAILURE(Configured(2));
  ASSERT_NO_FATAL_FAILURE(SetShard("shard-1", 2));
  ASSERT_NO_FATAL_FAILURE(SetShard("shard-2", 2));
  // Group 1 would otherwise be lowered: no active follower, host-b idle, 1 host left in the
  // smallest shard, candidate 0. That shard-1 keeps 2 shows the missing leader stops the group
  // before a write.
  ASSERT_NO_FATAL_FAILURE(View(1, false, {{2, "host-b", "IDLE"}}));
  ASSERT_NO_FATAL_FAILURE(View(2, true, {}));
  auto u = NewSpecUpdater(FromClusterStore(store_));
  ASSERT_TRUE(u);
  auto err = (*u)->Exec(Ctx());
  ASSERT_TRUE(err);
  EXPECT_TRUE(core::Is(err, pg::connect::ErrNotFound)) << err.Text();
  EXPECT_EQ(Shard("shard-1"), 2);
}

}  // namespace
}  // namespace vvz::cases::minsync
