// The schema-dump monitor's tact over three joined replication groups:
// every check passes and the metadata schema is dumped into the store; a
// check that fails stops the tact before any dump.

#include <gtest/gtest.h>

#include "internal/adapter/etcd/connect.h"
#include "internal/cases/schema/verify/run/run.h"
#include "internal/entities/entitytest/recording_logger.h"
#include "internal/logger/silent/silent.h"
#include "internal/rezaradi/monitor/jobs.h"
#include "platform/tests/korvane_cluster.h"

namespace vvz::rezaradi::monitor {
namespace {

class SchemaDumpJobTest : public platformtest::KorvaneClusterTest {
 protected:
  static void SetUpTestSuite() {
    KorvaneClusterTest::SetUpTestSuite();
    if (!setup_error_.empty()) return;
    auto cs = OpenClusterStore();
    if (!cs) {
      setup_error_ = cs.error().Text();
      return;
    }
    store_ = *cs;
  }
  static void TearDownTestSuite() {
    if (store_) (void)store_->Close();
    store_.reset();
    KorvaneClusterTest::TearDownTestSuite();
  }

  size_t DumpCount() {
    auto ids = store_->GetKorvaneSchemaDumpsIDs(core::Context::Background());
    EXPECT_TRUE(ids) << ids.error().Text();
    return ids ? ids->size() : 0;
  }

  static size_t Count(const entities::entitytest::RecordingLogger& log, const std::string& message) {
    size_t n = 0;
    for (const auto& e : log.Entries()) n += e.message == message;
    return n;
  }

  static inline cluster::ClusterStorePtr store_;
};

TEST_F(SchemaDumpJobTest, ChecksThenDumpsAndAFailedCheckStopsTheDump) {
  ASSERT_TRUE(cases::schema::verify::run::ChecksLinked());
  Exec(1, "CREATE TABLE sdj_sharded (id int PRIMARY KEY, v int) WITH (distributed_by = 'id', num_parts = 3)");
  auto log = entities::entitytest::NewRecordingLogger();
  auto tact = SchemaDumpJob()(store_, log);
  ASSERT_TRUE(tact) << tact.error().Text();

  // Healthy: each check logged as passed, one dump more in the store.
  const size_t before = DumpCount();
  auto err = (*tact)(core::Context::Background());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Count(*log, "schema check ok"), 7u);
  EXPECT_EQ(Count(*log, "schema check failed"), 0u);
  EXPECT_EQ(DumpCount(), before + 1);

  // A schema on one group only: the tact fails and dumps nothing.
  Exec(2, "SET korvane.broadcast_ddl = off; CREATE SCHEMA sdj_lonely");
  log = entities::entitytest::NewRecordingLogger();
  tact = SchemaDumpJob()(store_, log);
  ASSERT_TRUE(tact) << tact.error().Text();
  err = (*tact)(core::Context::Background());
  EXPECT_TRUE(core::Is(err, cases::schema::verify::run::ErrSchemaVerifyFailed)) << err.Text();
  EXPECT_GE(Count(*log, "schema check failed"), 1u);
  EXPECT_EQ(Count(*log, "korvane schema dump failed"), 0u);
  EXPECT_EQ(DumpCount(), before + 1);

  // Repaired: the tact passes again.
  Exec(2, "SET korvane.broadcast_ddl = off; DROP SCHEMA sdj_lonely");
  err = (*tact)(core::Context::Background());
  EXPECT_FALSE(err) << err.Text();

  // No store: the registration refuses.
  EXPECT_FALSE(SchemaDumpJob()(nullptr, log));
}

}  // namespace
}  // namespace vvz::rezaradi::monitor
