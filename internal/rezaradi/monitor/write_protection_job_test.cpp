// The write-protection monitor's tact over joined replication groups: the
// block of a partition whose move job still holds its session stays, the
// block of a partition whose job is gone (its session ended) is lifted and
// logged, and the protection of global tables is left alone.

#include <gtest/gtest.h>

#include "internal/entities/entitytest/recording_logger.h"
#include "internal/rezaradi/monitor/jobs.h"
#include "platform/tests/korvane_cluster.h"

namespace vvz::rezaradi::monitor {
namespace {

class WriteProtectionJobTest : public platformtest::KorvaneClusterTest {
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
  static std::string Protected(int id) {
    return Value(id, "select coalesce(string_agg(tgrelid::regclass::text, ' ' order by 1), '') from pg_trigger "
                     "where tgname = 'korvane_write_protection'");
  }
  static inline cluster::ClusterStorePtr store_;
};

TEST_F(WriteProtectionJobTest, LiftsOnlyBlocksWhoseMoveIsGone) {
  Exec(1, "CREATE TABLE wp (id int PRIMARY KEY) WITH (distributed_by = 'id', num_parts = 3)");
  Exec(1, "CREATE TABLE wp_g (id int PRIMARY KEY) WITH (global)");
  const std::string holder0 = Value(1, "select rgid from korvane.parts where rel = 'wp'::regclass and pnum = 0");
  const std::string holder1 = Value(1, "select rgid from korvane.parts where rel = 'wp'::regclass and pnum = 1");
  const int g0 = std::stoi(holder0), g1 = std::stoi(holder1);
  ASSERT_NE(g0, g1);

  // wp_0: blocked by a live job; wp_1: blocked by a job whose session is
  // gone; the global table: protected by the global-table lock.
  auto live = Connect(g0);
  ASSERT_TRUE(live);
  ASSERT_FALSE(live->Exec("select korvane.move_guard('wp_0'); select korvane.write_protection_on('wp_0')"));
  {
    auto gone = Connect(g1);
    ASSERT_TRUE(gone);
    ASSERT_FALSE(gone->Exec("select korvane.move_guard('wp_1'); select korvane.write_protection_on('wp_1')"));
  }
  Exec(g0, "select korvane.lock_global_tables()");

  auto log = std::make_shared<entities::entitytest::RecordingLogger>();
  auto tact = WriteProtectionJob()(store_, log);
  ASSERT_TRUE(tact) << tact.error().Text();
  // The ended session's lock may take a moment to go.
  ASSERT_TRUE(platformtest::Eventually([&] {
    auto err = (*tact)(core::Context::Background());
    EXPECT_FALSE(err) << err.Text();
    return Protected(g1).find("wp_1") == std::string::npos;
  }));
  EXPECT_EQ(Protected(g0), "wp_0 wp_g");
  bool logged = false;
  for (const auto& e : log->Entries())
    logged |= e.message == "lifted the write protection of a partition whose move is gone";
  EXPECT_TRUE(logged);

  // Once the live job ends, its block goes too.
  live.reset();
  ASSERT_TRUE(platformtest::Eventually([&] {
    (void)(*tact)(core::Context::Background());
    return Protected(g0) == "wp_g";
  }));
  Exec(g0, "select korvane.lock_global_tables(false)");
  EXPECT_FALSE(WriteProtectionJob()(nullptr, log));
}

}  // namespace
}  // namespace vvz::rezaradi::monitor
