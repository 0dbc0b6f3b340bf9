// The report of unresolved distributed transactions on joined groups,
// whose korvane monitors finish what a two-phase commit left behind: the
// leftovers whose coordinator committed or aborted end as it did and leave
// the report; those nobody can decide stay and are listed.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/adapter/etcd/connect.h"
#include "internal/cases/status/transactions/transactions.h"
#include "internal/cluster/store.h"
#include "internal/core/format.h"
#include "internal/logger/silent/silent.h"
#include "internal/pg/quote.h"
#include "platform/tests/korvane_cluster.h"

namespace vvz::cases::status::transactions {
namespace {

class TransactionsClusterTest : public platformtest::KorvaneClusterTest {
 protected:
  void SetUp() override {
    KorvaneClusterTest::SetUp();
    if (HasFatalFailure()) return;
    entities::store::ClusterStoreConnInfo info;
    info.ClusterName = cluster_->Name();
    for (const auto& e : cluster_->StoreEndpoints()) {
      if (!info.StoreConnInfo.Endpoints.empty()) info.StoreConnInfo.Endpoints += ",";
      info.StoreConnInfo.Endpoints += e;
    }
    auto raw = adapter::etcd::NewStoreFromConnInfo(ctx_, info, logger::silent::New());
    ASSERT_TRUE(raw) << raw.error().Text();
    auto cs = cluster::NewClusterStore(info, logger::silent::New(), *raw);
    ASSERT_TRUE(cs) << cs.error().Text();
    cs_ = *cs;
    auto data = cs_->GetClusterData(ctx_);
    ASSERT_TRUE(data) << data.error().Text();
    data_ = *data;
    auto groups = cs_->GetRepGroups(ctx_);
    ASSERT_TRUE(groups) << groups.error().Text();
    groups_ = *groups;
    for (int id = 1; id <= kGroups; ++id) {
      Exec(id, "SET korvane.broadcast_ddl = off; CREATE TABLE IF NOT EXISTS txn_rows (gid text)");
      Exec(id, "ALTER SYSTEM SET korvane.monitor_dxact_timeout = '1s'");
      Exec(id, "SELECT pg_reload_conf()");
    }
  }
  void TearDown() override {
    if (cs_) (void)cs_->Close();
  }

  // The work of one group under gid, prepared as the tool prepares it.
  void Prepare(int id, const std::string& gid) {
    auto conn = cs_->GetSuConnection(ctx_, groups_.at(id), data_);
    ASSERT_TRUE(conn) << conn.error().Text();
    auto tx = (*conn)->Begin(ctx_);
    ASSERT_TRUE(tx) << tx.error().Text();
    ASSERT_FALSE((*tx)->Exec(ctx_, "insert into txn_rows values (" + pg::QL(gid) + ")"));
    ASSERT_FALSE((*tx)->PrepareTransaction(ctx_, gid));
    (*conn)->Close(ctx_);
  }
  static int Prepared(int id, const std::string& gid) {
    return std::stoi(Value(id, "select count(*) from pg_prepared_xacts where gid = " + pg::QL(gid)));
  }
  static int Rows(int id, const std::string& gid) {
    return std::stoi(Value(id, "select count(*) from txn_rows where gid = " + pg::QL(gid)));
  }

  core::Result<nlohmann::json> Report(const std::string& repgroup) {
    Case c(logger::silent::New(), StoreView(cs_), repgroup);
    std::string out;
    auto err = c.Exec(ctx_, [&](std::string_view text) {
      out += text;
      return core::Error{};
    });
    if (err) return core::Fail(err);
    return nlohmann::json::parse(out);
  }

  core::Context ctx_ = core::Context::Background();
  std::shared_ptr<cluster::ClusterStore> cs_;
  entities::cluster::ClusterData data_;
  entities::cluster::RepGroups groups_;
};

TEST_F(TransactionsClusterTest, LeftoversOfTwoPhaseCommitsAfterTheMonitor) {
  // Committed by its coordinator; a group's server was killed between its
  // prepare and the commit prepared, which never came.
  auto committed = cs_->GetTwophaseGID(ctx_);
  ASSERT_TRUE(committed) << committed.error().Text();
  const std::string gidCommitted = committed->second;
  for (int id = 1; id <= kGroups; ++id) ASSERT_NO_FATAL_FAILURE(Prepare(id, gidCommitted));
  ASSERT_FALSE(committed->first->Commit(ctx_));
  (void)committed->first->Close(ctx_);
  Group(2).server->Crash();
  ASSERT_FALSE(Group(2).server->Start());

  // Rolled back by its coordinator; the rollback prepared never came.
  auto aborted = cs_->GetTwophaseGID(ctx_);
  ASSERT_TRUE(aborted) << aborted.error().Text();
  const std::string gidAborted = aborted->second;
  for (int id = 1; id <= kGroups; ++id) ASSERT_NO_FATAL_FAILURE(Prepare(id, gidAborted));
  ASSERT_FALSE(aborted->first->Rollback(ctx_));
  (void)aborted->first->Close(ctx_);

  // Nobody can tell: a coordinator group the cluster does not have, and a
  // transaction id the coordinator has not reached.
  const std::string stamp = std::to_string(core::Time::Now().UnixSeconds());
  const std::string noCoordinator = "pgfdw:" + stamp + ":9:1:1234:1:1:0";
  const std::string unknown = "pgfdw:" + stamp + ":1:1:" + Value(1, "select txid_current() + 1000000") + ":1:1:0";
  ASSERT_NO_FATAL_FAILURE(Prepare(1, noCoordinator));
  ASSERT_NO_FATAL_FAILURE(Prepare(1, unknown));

  // The monitors finish the first two as their coordinators did.
  for (const auto& gid : {gidCommitted, gidAborted}) {
    EXPECT_TRUE(platformtest::Eventually([&] {
      for (int id = 1; id <= kGroups; ++id) {
        if (Prepared(id, gid) != 0) return false;
      }
      return true;
    })) << gid;
  }
  for (int id = 1; id <= kGroups; ++id) {
    EXPECT_EQ(Rows(id, gidCommitted), 1) << "group " << id;
    EXPECT_EQ(Rows(id, gidAborted), 0) << "group " << id;
  }

  // Three time-outs old, the others are listed with why they stay.
  nlohmann::json report;
  EXPECT_TRUE(platformtest::Eventually([&] {
    auto r = Report("");
    if (!r) return false;
    report = *r;
    return report["shard-1"].is_array() && report["shard-1"].size() == 2;
  })) << report.dump();
  EXPECT_TRUE(report["shard-2"].is_null()) << report.dump();
  EXPECT_TRUE(report["shard-3"].is_null()) << report.dump();
  std::map<int64_t, std::string> why;
  for (const auto& t : report["shard-1"]) why[t["coordinator_id"].get<int64_t>()] = t["description"];
  EXPECT_EQ(why, (std::map<int64_t, std::string>{{1, "transaction on coordinator status is unknown"},
                                                 {9, "Error: coordinator not found"}}));
  EXPECT_EQ(Prepared(1, noCoordinator), 1);
  EXPECT_EQ(Prepared(1, unknown), 1);

  // The administrator's decision empties the report.
  Exec(1, "rollback prepared " + pg::QL(noCoordinator));
  Exec(1, "rollback prepared " + pg::QL(unknown));
  auto r = Report("");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, nlohmann::json::parse(R"({"shard-1": null, "shard-2": null, "shard-3": null})"));
}

}  // namespace
}  // namespace vvz::cases::status::transactions
