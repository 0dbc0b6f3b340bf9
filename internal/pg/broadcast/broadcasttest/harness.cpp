#include "internal/pg/broadcast/broadcasttest/harness.h"

#include <fmt/format.h>

#include "internal/pg/connect/conn.h"
#include "internal/pg/connstr.h"

namespace vvz::pg::broadcast::broadcasttest {
namespace {

core::Result<connect::ConnectPtr> ConnectTo(const core::Context& ctx, const testsupport::cluster::Group& g,
                                            const testsupport::cluster::Cluster& c, const std::string& db) {
  ConnParams params{{"host", g.host},
                    {"port", std::to_string(g.port)},
                    {"user", c.Superuser()},
                    {"password", c.SuperuserPassword()},
                    {"dbname", db.empty() ? "postgres" : db},
                    {"application_name", "korvane_management"}};
  auto conn = connect::New(ctx, ConnString(params), nullptr);
  if (!conn) return core::Fail(conn.error());
  return connect::ConnectPtr(*conn);
}

}  // namespace

core::Result<ClusterData> HarnessStore::GetClusterData(const core::Context&) { return ClusterData{}; }

core::Result<connect::ConnectPtr> HarnessStore::GetConnection(const core::Context& ctx, const RepGroup& group,
                                                              const ClusterData&,
                                                              const std::vector<connect::Option>& options) {
  connect::ConnOptions o;
  for (const auto& opt : options) {
    if (auto err = opt(o)) return core::Fail(err);
  }
  for (const auto& g : cluster_.Groups()) {
    if (g.name == group.MarloName) return ConnectTo(ctx, g, cluster_, o.DBName);
  }
  return core::Fail(core::Errorf("no group {}", group.MarloName));
}

core::Result<RepGroups> HarnessStore::GetRepGroups(const core::Context&) {
  RepGroups groups;
  for (const auto& g : cluster_.Groups()) {
    groups[g.id] = RepGroup{entities::cluster::RepGroupStatusReady, g.name, cluster_.GroupsPrefix()};
  }
  return groups;
}

core::Result<std::pair<CoordinatorTx, std::string>> HarnessStore::GetTwophaseGID(const core::Context& ctx) {
  auto conn = ConnectTo(ctx, cluster_.Groups().front(), cluster_, "");
  if (!conn) return core::Fail(conn.error());
  auto tx = (*conn)->Begin(ctx);
  if (!tx) return core::Fail(tx.error());
  std::string gid;
  if (auto err = (*tx)->QueryRow(ctx, "SELECT korvane.get_twophase_gid()").Scan(gid)) {
    (void)(*conn)->Close(ctx);
    return core::Fail(err);
  }
  return std::pair<CoordinatorTx, std::string>(*tx, gid);
}

void ClusterTest::SetUpTestSuite() {
  auto started = testsupport::cluster::Start(testsupport::cluster::NewOptions().WithGroups(3).WithName("bcast"));
  if (!started) {
    startError_ = started.error().Text();
    return;
  }
  cluster_ = std::move(*started);
}

void ClusterTest::TearDownTestSuite() { cluster_.reset(); }

void ClusterTest::SetUp() {
  ASSERT_TRUE(cluster_) << "test cluster: " << startError_;
}

ClusterStorePtr ClusterTest::Store() { return std::make_shared<HarnessStore>(*cluster_); }

std::string ClusterTest::Psql(int groupID, const std::string& sql) {
  auto out = cluster_->GroupByID(groupID).server->Psql(sql);
  EXPECT_TRUE(out) << "shard-" << groupID << ": " << sql << ": " << (out ? "" : out.error().Text());
  if (!out) return "<error>";
  std::string s = *out;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace vvz::pg::broadcast::broadcasttest
