// Shard switchover and replica removal on a running test cluster: real
// etcd and real PostgreSQL groups, each with the stand-in of the
// high-availability extension's SQL face, which records every request.
// A second keeper of group 1 is described in the store as a follower on
// a host of its own.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/adapter/etcd/connect.h"
#include "internal/cases/shard/replica/rm/cluster_store.h"
#include "internal/cases/shard/replica/rm/rm.h"
#include "internal/cases/shard/switchover/cluster_store.h"
#include "internal/cases/shard/switchover/switchover.h"
#include "internal/cluster/store.h"
#include "internal/entities/keeper/states.h"
#include "internal/logger/silent/silent.h"
#include "internal/testsupport/cluster/cluster.h"

namespace vvz::cases::shard {
namespace {

namespace ek = entities::keeper;
// Followers 3 and 4 are both described under this address; the not-found message expected in the
// second test spells it out as a literal, so the two have to change together.
constexpr const char* kStandbyHost = "127.0.0.9";

// Stands in for the node daemons: each wait returns at once with the preset answer and notes its
// arguments. Index i of the three vectors belongs to the same call, so a test can check the host,
// the id and the stop flag together.
class Daemons final : public replica::rm::Rezaradi {
 public:
  // The unnamed argument is not recorded, so no expectation can rest on it.
  core::Error WaitRezaradiApplyConfig(const core::Context&, std::string_view host, std::string_view,
                                      std::string_view id, bool stop) override {
    waited.emplace_back(host);
    ids.emplace_back(id);
    stops.push_back(stop);
    return answer;
  }
  std::vector<std::string> waited, ids;
  std::vector<bool> stops;
  // Left as constructed it means no error, and the removal goes on past the wait.
  core::Error answer;
};

// One cluster and one store serve the whole suite, so whatever a test leaves in etcd or in
// PostgreSQL is there for the next one. Only the request log is emptied between tests.
class ShardClusterTest : public ::testing::Test {
 protected:
  // A failure here is kept in error_ instead of being asserted; SetUp then fails each test with
  // that text. The steps build on each other: the cluster gives the endpoints, these give the raw
  // store, and the raw store gives the cluster store.
  static void SetUpTestSuite() {
    auto started = testsupport::cluster::Start(testsupport::cluster::NewOptions().WithGroups(2).WithName("shardc"));
    if (!started) {
      error_ = started.error().Text();
      return;
    }
    cluster_ = std::move(*started);
    entities::store::ClusterStoreConnInfo info;
    info.ClusterName = cluster_->Name();
    // Joins the endpoints with commas; the check for an empty string keeps a comma from leading
    // the list, so "a" and "b" give "a,b".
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
    store_->WithWaitInterval(std::chrono::milliseconds(100));
  }
  // The store is a client of the cluster's etcd, so it is closed before the cluster goes. It is
  // null when the set-up failed early.
  static void TearDownTestSuite() {
    if (store_) (void)store_->Close();
    store_.reset();
    cluster_.reset();
  }
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test touches a null cluster_
    // or store_ after a failed start.
    ASSERT_TRUE(error_.empty()) << error_;
    Velha("delete from velha.requests");
  }

  // Runs the statement on group 1's server. A failing one marks the test as failed but does not
  // end it, and yields "<error>", which matches no expected value. Trailing newlines are cut, so
  // that a count compares as plain "0".
  static std::string Velha(const std::string& sql) {
    auto out = cluster_->GroupByID(1).server->Psql(sql, "velha_db");
    EXPECT_TRUE(out) << sql << ": " << (out ? "" : out.error().Text());
    std::string s = out ? *out : "<error>";
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Renders the log in the order of seq: one call with the argument 3 reads "set_leader(3)", and
  // several are parted by spaces. With no rows string_agg gives null, which psql prints as
  // nothing, hence the empty string expected where no request was made.
  static std::string Requests() { return Velha("select string_agg(call || '(' || array_to_string(args, ',') || ')', ' ' order by seq) from velha.requests"); }

  // On failure the test is marked failed and goes on with an empty group.
  static entities::cluster::RepGroup Group1() {
    auto g = store_->GetRepGroup(core::Context::Background(), "shard-1");
    EXPECT_TRUE(g) << g.error().Text();
    return g ? *g : entities::cluster::RepGroup{};
  }

  // A follower of group 1 as its keeper would describe itself.
  static void PutFollower(int id, const std::string& host, bool healthy, const ek::InstantState& state) {
    ek::KeeperInfo k;
    k.ID = id;
    k.UID = "keeper_" + std::to_string(id);
    k.State = ek::KeeperStateNormal;
    // PickKeeper passes over a keeper that has no PostgresState, so it has to be set before its
    // fields are filled in.
    k.PostgresState = ek::PostgresState{};
    k.PostgresState->ListenAddress = host;
    k.PostgresState->Port = "5432";
    k.PostgresState->Healthy = healthy;
    k.PostgresState->State = state;
    auto g = Group1();
    // A fatal assertion in a helper leaves only the helper; the calling test runs on, already
    // marked as failed.
    ASSERT_FALSE(store_->PutKeeperInfo(core::Context::Background(), g, k.UID, k));
  }

  static inline std::unique_ptr<testsupport::cluster::Cluster> cluster_;
  static inline cluster::ClusterStorePtr store_;
  static inline std::string error_;
};

TEST_F(ShardClusterTest, SwitchoverAsksTheChosenFollowerAndWaitsForAWritableLeader) {
  auto ctx = core::Context::Background();
  // The followers' status documents, fresh for each case (a stale one is
  // never chosen).
  auto putFollowers = [&] {
    // Of these two only follower 3 can be chosen: follower 2 fails on its health alone, which also
    // proves that a switchover without a host skips it.
    PutFollower(2, "127.0.0.8", false, ek::StateFollower);
    PutFollower(3, kStandbyHost, true, ek::StateFollower);
  };
  auto view = switchover::NewClusterView(store_);
  // Each Exec builds a case of its own, so one builder can serve the whole table without a host
  // carried over from the row before.
  const switchover::Builder sw(view, logger::silent::New());

  struct Case {
    const char* name;
    std::string shard, host, want, requests;
  };
  // The stand-in takes the request but never moves the leader: after the
  // wait the switchover finds the old primary leading and says so.
  const auto& primary = cluster_->GroupByID(1);
  // The text checkLeader gives when the leader's address and port equal those of the primary read
  // before the request.
  const std::string stayed = fmt::format("switchover to {}:5432 did not happen; primary is still {}:{}", kStandbyHost,
                                         primary.host, primary.port);
  // The rows with no expected request end before set_leader: the current primary returns success
  // early, a bad host fails in PickKeeper, and a bad or empty shard fails before the keepers are
  // read. The last two rows reach the extension and differ only in whether the host was named.
  for (const auto& c : std::vector<Case>{
           {"the current primary", "shard-1", cluster_->GroupByID(1).host, "", ""},
           {"an unhealthy follower", "shard-1", "127.0.0.8", "new master unavailable to switch", ""},
           {"a host not in the group", "shard-1", "127.0.0.7", "new master unavailable to switch", ""},
           {"an unknown shard", "shard-7", "", "no data: shard shard-7", ""},
           {"no shard", "", "", "shard is not set", ""},
           {"the named follower", "shard-1", kStandbyHost, stayed, "set_leader(3)"},
           {"the first healthy follower", "shard-1", "", stayed, "set_leader(3)"},
       }) {
    SCOPED_TRACE(c.name);
    putFollowers();
    Velha("delete from velha.requests");
    auto err = sw.Exec(ctx, c.shard, c.host);
    // An error that holds nothing prints as "<nil>", so success is compared as text too.
    EXPECT_EQ(err.Text(), c.want.empty() ? "<nil>" : c.want);
    EXPECT_EQ(Requests(), c.requests);
  }

  // The extension refusing the change: no wait follows.
  Velha("create or replace function velha.set_leader(node_id integer) returns boolean language sql as 'select false'");
  putFollowers();
  auto err = sw.Exec(ctx, "shard-1", kStandbyHost);
  EXPECT_EQ(err.Text(), "can't set leader node 3");
  // The function is not put back, so a later test on group 1 cannot count on set_leader.
  Velha("drop function velha.set_leader(integer)");
  putFollowers();
  // Now the query itself fails, unlike the refusal above. Only the prefix is checked, because the
  // rest is the server's own text.
  EXPECT_EQ(sw.Exec(ctx, "shard-1", kStandbyHost).Text().find("set leader: "), 0u);
}

// Node 4 is entered in three places: the stored layout, the keeper documents and the extension's
// node table. The test then checks what the removal did to the layout and the table, and what it
// asked of the daemons.
TEST_F(ShardClusterTest, ReplicaRemovalDropsTheEntryAndTheMembership) {
  auto ctx = core::Context::Background();
  auto layout = store_->GetTureenData(ctx);
  ASSERT_TRUE(layout);
  entities::cluster::KeeperInfo entry;
  entry.Id = {"shard-1", 4};
  entry.PgPort = 5432;
  entry.InitialRole = "follower";
  // This is the only entry on the host, which is why the host itself is expected to be gone from
  // the layout afterwards.
  layout->Layout[kStandbyHost].Keepers.push_back(entry);
  ASSERT_FALSE(store_->PutTureenData(ctx, *layout));
  PutFollower(4, kStandbyHost, true, ek::StateFollower);
  Velha("insert into velha.node_status (id, host, leader_id, online, state) values (4, '" + std::string(kStandbyHost) +
        "', 1, true, 'FOLLOWER') on conflict (id) do nothing");

  // Held here as well as by the cases, so the recorded calls can be read after Exec.
  auto daemons = std::make_shared<Daemons>();
  auto rc = replica::rm::NewRmCase(replica::rm::NewClusterView(store_), daemons, "shard-1", kStandbyHost);
  ASSERT_TRUE(rc) << rc.error().Text();
  // Nothing answers on the standby's address: the standby check runs out
  // of time, which does not stop the removal.
  (*rc)->WithStandbyCheckTimeout(std::chrono::seconds(2));
  auto err = (*rc)->Exec(ctx);
  ASSERT_FALSE(err) << err.Text();

  auto after = store_->GetTureenData(ctx);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->Layout.contains(kStandbyHost));
  EXPECT_TRUE(after->Layout.contains(cluster_->GroupByID(1).host));
  EXPECT_EQ(daemons->waited, std::vector<std::string>{kStandbyHost});
  // The daemons are given the cluster's UUID, not the node's id.
  EXPECT_EQ(daemons->ids, std::vector<std::string>{after->ClusterUUID});
  EXPECT_EQ(daemons->stops, std::vector<bool>{true});
  // The log was emptied in SetUp, so this also shows that removing a follower asked for no change
  // of leader.
  EXPECT_EQ(Requests(), "remove_node(4)");
  EXPECT_EQ(Velha("select count(*) from velha.node_status where id = 4"), "0");

  // Again: the layout no longer holds the entry.
  auto again = replica::rm::NewRmCase(replica::rm::NewClusterView(store_), daemons, "shard-1", kStandbyHost);
  // Building the case succeeds even with the entry gone; the missing node shows only in Exec.
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Exec(ctx).Text(), "node 127.0.0.9 not found in shard-1");
  // The group's primary is refused.
  auto primary =
      replica::rm::NewRmCase(replica::rm::NewClusterView(store_), daemons, "shard-1", cluster_->GroupByID(1).host);
  ASSERT_TRUE(primary);
  const auto text = (*primary)->Exec(ctx).Text();
  // Either refusal will do. The literal address has to equal the host of group 1's server.
  EXPECT_TRUE(text == "node 127.0.0.2 is master" || text == "unable to remove the last keeper in replication group")
      << text;
  auto unchanged = store_->GetTureenData(ctx);
  ASSERT_TRUE(unchanged);
  // Compares the whole document, so neither refused removal may have touched any other entry.
  EXPECT_EQ(*unchanged, *after);
}

}  // namespace
}  // namespace vvz::cases::shard
