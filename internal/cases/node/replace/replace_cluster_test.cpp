// Node replacement on a running test cluster: real etcd and real
// PostgreSQL groups with the stand-in of the high-availability
// extension's SQL face. The failed host holds a standby of group 1 that
// the extension reports as "UNKNOWN"; the new host's daemon is stood in
// for.

#include <gtest/gtest.h>

#include "internal/adapter/etcd/connect.h"
#include "internal/cases/node/replace/cluster_store.h"
#include "internal/cases/node/replace/replace.h"
#include "internal/cluster/store.h"
#include "internal/logger/silent/silent.h"
#include "internal/testsupport/cluster/cluster.h"

namespace vvz::cases::node::replace {
namespace {

// Neither host belongs to a group of the test cluster: the old one enters the layout only through
// PlaceFailedStandby, the new one only through a replacement.
constexpr const char* kOld = "127.0.0.9";
constexpr const char* kNew = "127.0.0.10";

// Answers "OK" for each host without a preset status and records every configuration wait instead
// of waiting.
class Daemons final : public RezaradiClient {
 public:
  DaemonInfo GetStatus(const core::Context&, std::string_view host, std::string_view) override {
    DaemonInfo i;
    i.Status = status.contains(std::string(host)) ? status[std::string(host)] : "OK";
    return i;
  }
  core::Error WaitRezaradiApplyConfig(const core::Context&, std::string_view host, std::string_view,
                                      std::string_view id, bool stop) override {
    // Writes the host and the id, with " stop" added when the flag is set, so comparing one string
    // checks all three arguments.
    waited.push_back(std::string(host) + " " + std::string(id) + (stop ? " stop" : ""));
    return {};
  }
  std::map<std::string, std::string> status;
  std::vector<std::string> waited;
};

// Starts one cluster and one store for the whole suite. The tests therefore share the stored
// documents and the tables of group 1, and each has to bring the state it depends on into place
// itself.
class ReplaceClusterTest : public ::testing::Test {
 protected:
  // A failure to start is kept as text in error_, and SetUp then fails each test with that text
  // before it can touch a null store_.
  static void SetUpTestSuite() {
    auto started = testsupport::cluster::Start(testsupport::cluster::NewOptions().WithGroups(2).WithName("repl"));
    if (!started) {
      error_ = started.error().Text();
      return;
    }
    cluster_ = std::move(*started);
    entities::store::ClusterStoreConnInfo info;
    info.ClusterName = cluster_->Name();
    // Joins the endpoints with commas and puts none before the first: "a" and "b" become "a,b".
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
  // The store is closed and released while the cluster behind it is still running.
  static void TearDownTestSuite() {
    if (store_) (void)store_->Close();
    store_.reset();
    cluster_.reset();
  }
  void SetUp() override { ASSERT_TRUE(error_.empty()) << error_; }

  // Runs the statement on the server of group 1 and strips the newlines at the end, so a count
  // printed as "0" plus a newline compares equal to "0". A failed statement fails the test and
  // yields "<error>".
  static std::string Velha(const std::string& sql) {
    auto out = cluster_->GroupByID(1).server->Psql(sql, "velha_db");
    EXPECT_TRUE(out) << sql << ": " << (out ? "" : out.error().Text());
    std::string s = out ? *out : "<error>";
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  static std::string Documents() {
    auto ctx = core::Context::Background();
    std::string out;
    for (const auto& key : {store_->TureenDataStorePath(), store_->ClusterDataStorePath()}) {
      auto kv = store_->GetKeyFromStore(ctx, key);
      out += key + "=" + (kv && *kv ? (*kv)->Value : std::string("<none>")) + "\n";
    }
    return out;
  }
  // A standby of group 1 on the failed host, meant to start as leader.
  static void PlaceFailedStandby(const std::string& velhaState) {
    auto ctx = core::Context::Background();
    auto layout = store_->GetTureenData(ctx);
    ASSERT_TRUE(layout);
    entities::cluster::KeeperInfo e;
    e.Id = {"shard-1", 2};
    e.PgPort = 6432;
    e.Priority = 3;
    // Group 1 has a running primary, so a replacement must turn this role into "follower"; the
    // later check would prove nothing if the entry started as one.
    e.InitialRole = "leader";
    layout->Layout[kOld] = entities::cluster::NodeLayout{{e}};
    ASSERT_FALSE(store_->PutTureenData(ctx, *layout));
    // Emptying the request table lets each test count only its own calls, and deleting the row of
    // id 2 first allows the insert to be repeated.
    Velha("delete from velha.requests; delete from velha.node_status where id = 2; "
          "insert into velha.node_status (id, host, leader_id, online, state) values (2, '" + std::string(kOld) +
          "', 1, false, '" + velhaState + "')");
  }

  static inline std::unique_ptr<testsupport::cluster::Cluster> cluster_;
  static inline cluster::ClusterStorePtr store_;
  static inline std::string error_;
};

// Every row must fail with its exact text and leave the documents, the request table and the
// recorded waits untouched.
TEST_F(ReplaceClusterTest, RefusesBeforeChangingAnything) {
  PlaceFailedStandby("UNKNOWN");
  const std::string before = Documents();
  struct Case {
    std::string oldHost, newHost, daemon, want;
  };
  // The rows follow the order of the checks, and each passes those before its own. The last one
  // names a host that is no group's primary, so it gets as far as the lookup in the layout.
  for (const auto& c : std::vector<Case>{
           {"  ", kNew, "OK", "invalid old host"},
           {kOld, " ", "OK", "invalid new host"},
           {kOld, kNew, "UNAVAILABLE", "127.0.0.10: check korvaned status error"},
           {kOld, kNew, "INVALID_CLUSTER", "127.0.0.10: check korvaned status error"},
           {kOld, cluster_->GroupByID(2).host, "OK", "host 127.0.0.3 already in cluster"},
           {kOld, kOld, "OK", "host 127.0.0.9 already in cluster"},
           {cluster_->GroupByID(1).host, kNew, "OK", "host 127.0.0.2 used as master database"},
           {"127.0.0.77", kNew, "OK", "127.0.0.77 not found"},
       }) {
    SCOPED_TRACE(c.want);
    auto d = std::make_shared<Daemons>();
    d->status[c.newHost] = c.daemon;
    auto rc = NewCase(NewClusterView(store_), d, c.oldHost, c.newHost);
    // The two blank names are refused by NewCase and the other rows by Exec; both errors are
    // compared the same way.
    core::Error err = rc ? (*rc)->Exec(core::Context::Background()) : rc.error();
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_TRUE(d->waited.empty());
    EXPECT_EQ(Documents(), before);
    EXPECT_EQ(Velha("select count(*) from velha.requests"), "0");
  }
}

// Runs the same move twice, with a member that must stay and with one that must leave. Apart from
// the recorded removal the outcome has to be equal.
TEST_F(ReplaceClusterTest, MovesTheEntryAndDropsTheUnknownMember) {
  // Bounds both rounds together, so a wait that never ends becomes an error after 60 seconds.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(60));
  for (const std::string state : {"FOLLOWER", "UNKNOWN"}) {
    SCOPED_TRACE(state);
    PlaceFailedStandby(state);
    auto layout = store_->GetTureenData(ctx);
    ASSERT_TRUE(layout);
    // The first round leaves its entry under the new host, and without this the second would be
    // refused as "already in cluster".
    layout->Layout.erase(kNew);
    ASSERT_FALSE(store_->PutTureenData(ctx, *layout));
    auto d = std::make_shared<Daemons>();
    auto rc = NewCase(NewClusterView(store_), d, kOld, kNew);
    ASSERT_TRUE(rc);
    // A member that stays, offline, would keep the follower wait going
    // until the new host's keeper brings it up: that run does not wait.
    (*rc)->WithNoWait(state == "FOLLOWER");
    auto err = (*rc)->Exec(ctx);
    ASSERT_FALSE(err) << err.Text();

    auto after = store_->GetTureenData(ctx);
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->Layout.contains(kOld));
    ASSERT_TRUE(after->Layout.contains(kNew));
    const auto& moved = after->Layout.at(kNew).Keepers;
    ASSERT_EQ(moved.size(), 1u);
    // The uid, port and priority must arrive as they were placed; of the values checked here only
    // the role may differ.
    EXPECT_EQ(moved[0].Id.Uid, 2);
    EXPECT_EQ(moved[0].PgPort, 6432);
    EXPECT_EQ(moved[0].Priority, 3);
    // The group has a primary: the entry starts as a follower.
    EXPECT_EQ(moved[0].InitialRole, "follower");
    // Expected in both rounds, including the one with WithNoWait, and without " stop", so the flag
    // was passed as false.
    EXPECT_EQ(d->waited, std::vector<std::string>{std::string(kNew) + " " + after->ClusterUUID});
    auto data = store_->GetClusterData(ctx);
    ASSERT_TRUE(data);
    // The first round may have to switch this on; the second finds it set and must leave it so.
    EXPECT_TRUE(data->Spec.MarloSpec.AutomaticPgRestart);
    // Only an instance the extension reports as unknown leaves.
    EXPECT_EQ(Velha("select coalesce(string_agg(call || '(' || array_to_string(args, ',') || ')', ' '), '') "
                    "from velha.requests"),
              state == "UNKNOWN" ? "remove_node(2)" : "");
  }
  cancel();
}

}  // namespace
}  // namespace vvz::cases::node::replace
