// The syncpoint command against the installed sharding extension on three
// joined PostgreSQL 15 groups and a real etcd: the monitor's path from the
// extension's own procedure to the stored list.

#include <gtest/gtest.h>

#include "internal/adapter/etcd/connect.h"
#include "internal/cases/syncpoint/cluster_store.h"
#include "internal/cases/syncpoint/syncpoint.h"
#include "internal/cluster/store.h"
#include "internal/core/format.h"
#include "internal/logger/silent/silent.h"
#include "internal/pg/quote.h"
#include "platform/tests/korvane_cluster.h"

namespace vvz::cases::syncpoint {
namespace {

core::Context Ctx() { return core::Context::Background(); }

// Opens one cluster store for the whole suite on top of the base fixture's cluster; the tests
// share store_ and whatever list it holds.
class SyncpointOnTheExtension : public platformtest::KorvaneClusterTest {
 protected:
  static void SetUpTestSuite() {
    KorvaneClusterTest::SetUpTestSuite();
    // Without a running cluster there is no store to open, and the first error is kept.
    if (!setup_error_.empty()) return;
    auto cs = OpenClusterStore();
    if (!cs) {
      setup_error_ = cs.error().Text();
      return;
    }
    store_ = *cs;
  }
  static void TearDownTestSuite() {
    // The store is closed before the base class takes the cluster down.
    if (store_) (void)store_->Close();
    store_.reset();
    KorvaneClusterTest::TearDownTestSuite();
  }

  static std::vector<entities::cluster::Syncpoint> Stored() {
    auto s = store_->GetSyncpoints(Ctx());
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
    return s ? *s : std::vector<entities::cluster::Syncpoint>{};
  }
  static core::Error Run() { return Command{FromClusterStore(store_), logger::silent::New()}.Exec(Ctx()); }

  static inline cluster::ClusterStorePtr store_;
};

TEST_F(SyncpointOnTheExtension, EachRunStoresOneSyncpointOfEveryGroup) {
  // Empties the list, so the sizes checked below count only this test's runs.
  ASSERT_FALSE(store_->PutSyncpoints(Ctx(), {}));
  auto err = Run();
  ASSERT_FALSE(err) << err.Text();
  auto list = Stored();
  ASSERT_EQ(list.size(), 1u);
  const auto first = list[0];
  EXPECT_NE(first.CSN, 0);
  // Map keys are distinct, so kGroups of them, each between 1 and kGroups, mean exactly one LSN
  // for every group.
  ASSERT_EQ(first.LSNs.size(), static_cast<size_t>(kGroups));
  for (const auto& [id, lsn] : first.LSNs) {
    ASSERT_GE(id, 1);
    ASSERT_LE(id, kGroups);
    // A position each group has really reached, and made durable.
    EXPECT_EQ(Value(id, fmt::format("SELECT {}::pg_lsn <= pg_current_wal_flush_lsn()", pg::QL(lsn))), "t")
        << "group " << id << ": " << lsn;
  }

  err = Run();
  ASSERT_FALSE(err) << err.Text();
  list = Stored();
  ASSERT_EQ(list.size(), 2u);
  // The second run must go in front with a higher CSN and leave the first entry unchanged behind
  // it.
  EXPECT_GT(list[0].CSN, first.CSN);
  EXPECT_EQ(list[1], first);
}

}  // namespace
}  // namespace vvz::cases::syncpoint
