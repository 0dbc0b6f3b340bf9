// The standby re-initialisation against a real store and a real group
// whose velha view the test sets: only a node that velha calls a standby
// is disabled; a leader, also a freshly promoted one, is never touched.

#include <gtest/gtest.h>

#include "internal/adapter/etcd/connect.h"
#include "internal/logger/silent/silent.h"
#include "internal/port/http/test_client.h"
#include "internal/rezaradi/commands/commands.h"
#include "internal/rezaradi/commands/reinit.h"
#include "internal/testsupport/cluster/cluster.h"

namespace vvz::rezaradi::commands {
namespace {

// Plays both the service table and the node state: it reports one keeper and records which units
// were disabled instead of stopping anything.
class Node final : public ReinitServices, public ReinitNode {
 public:
  std::vector<ServiceInfo> GetServices() const override {
    ServiceInfo s;
    s.Name = "keeper-reinit-shard-1-2";
    s.IsKeeper = true;
    return {s};
  }
  std::optional<keeper::Config> ServiceConfig(const std::string&) const override {
    keeper::Config c;
    // Equals the ShardName the test passes, so Exec doesn't skip the keeper.
    c.RepGroup = "shard-1";
    return c;
  }
  core::Error DisableUnit(const core::Context&, const ServiceInfo& info) override {
    disabled.push_back(info.Name);
    return {};
  }
  // Set by each case; it decides which velha row the command's query finds.
  core::Result<std::string> CurrentAddress(const entities::cluster::TureenData&) const override { return address; }
  std::string address;
  std::vector<std::string> disabled;
};

// Runs the command against a started one-group cluster and its etcd store, with only the node side
// faked. Role lookups thus go through the real query.
TEST(ReinitCluster, OnlyStandbysAreDisabled) {
  auto started = testsupport::cluster::Start(testsupport::cluster::NewOptions().WithGroups(1).WithName("reinit"));
  ASSERT_TRUE(started) << started.error().Text();
  auto& c = **started;
  entities::store::ClusterStoreConnInfo info;
  info.ClusterName = c.Name();
  for (const auto& e : c.StoreEndpoints())
    info.StoreConnInfo.Endpoints += (info.StoreConnInfo.Endpoints.empty() ? "" : ",") + e;
  auto log = logger::silent::New();
  auto raw = adapter::etcd::NewStoreFromConnInfo(core::Context::Background(), info, log);
  ASSERT_TRUE(raw) << raw.error().Text();
  auto cs = cluster::NewClusterStore(info, log, *raw);
  ASSERT_TRUE(cs) << cs.error().Text();

  // One row per branch of IsStandby: host .5 is a standby by its current state, .6 leads although
  // its last known state is FOLLOWER, and .7 is in neither kind of state, so REFEREE decides.
  auto rows = c.GroupByID(1).server->Psql(
      "INSERT INTO velha.node_status (id, host, leader_id, state, last_known_state) VALUES"
      " (2, '198.18.0.5', 1, 'FOLLOWER', 'FOLLOWER'),"
      " (3, '198.18.0.6', 3, 'LEADER_RW', 'FOLLOWER'),"
      " (4, '198.18.0.7', 1, 'NODE_ERROR', 'REFEREE')",
      "velha_db");
  ASSERT_TRUE(rows) << rows.error().Text();

  struct Case {
    std::string address;
    std::string want;
    bool disabled;
  };
  // The third case uses the started server's own host, whose status comes from the running group
  // and not from the rows inserted above.
  const std::vector<Case> cases = {
      {"198.18.0.5", R"({"Problems":null,"Done":["replica on node 198.18.0.5 successfully reset"]})", true},
      {"198.18.0.7", R"({"Problems":null,"Done":["replica on node 198.18.0.7 successfully reset"]})", true},
      {c.GroupByID(1).host, R"({"Problems":["reinited keeper keeper-reinit-shard-1-2 has master role"],"Done":null})",
       false},
      {"198.18.0.6", R"({"Problems":["reinited keeper keeper-reinit-shard-1-2 has master role"],"Done":null})", false},
  };
  for (const auto& k : cases) {
    // A fresh node per case keeps the disabled list from carrying over.
    auto node = std::make_shared<Node>();
    node->address = k.address;
    ReinitCmd cmd(std::make_shared<port::http::testing::CaptureLogger>(), node, ReinitStoreOf(*cs), node);
    auto [res, err] = cmd.Exec(core::Context::Background(), ReinitParams{"shard-1"});
    // A refused leader is reported in Problems, so the error is empty in these cases too.
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(json::Encode(res), k.want) << k.address;
    EXPECT_EQ(node->disabled.size(), k.disabled ? 1u : 0u) << k.address;
  }

  // A node velha does not know: the query finds no row.
  auto node = std::make_shared<Node>();
  // No row has this host.
  node->address = "198.18.0.99";
  ReinitCmd cmd(std::make_shared<port::http::testing::CaptureLogger>(), node, ReinitStoreOf(*cs), node);
  auto [res, err] = cmd.Exec(core::Context::Background(), ReinitParams{"shard-1"});
  ASSERT_FALSE(err);
  ASSERT_TRUE(res.Problems);
  // Only the prefix is compared, as the rest is the text of the underlying query error.
  EXPECT_TRUE((*res.Problems)[0].starts_with("check keeper keeper-reinit-shard-1-2 role: failed to get Velha status: "))
      << (*res.Problems)[0];
  // An unknown role must not lead to a reset.
  EXPECT_TRUE(node->disabled.empty());
  (void)(*cs)->Close();
}

}  // namespace
}  // namespace vvz::rezaradi::commands
