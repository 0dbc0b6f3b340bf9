// The broadcaster on a real three-group test cluster.

#include "internal/pg/broadcast/broadcaster.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "internal/entities/entitytest/recording_logger.h"
#include "internal/pg/broadcast/broadcasttest/harness.h"
#include "internal/pg/broadcast/builder.h"

namespace vvz::pg::broadcast {
namespace {

using namespace std::chrono_literals;
using broadcasttest::ClusterTest;

// Divides by zero on group 2 only.
constexpr const char* kFailsOnGroup2 = "1 / (current_setting('korvane.rgid')::int - 2)";

class BroadcasterTest : public ClusterTest {
 protected:
  BroadcasterPtr Build(std::vector<Option> options = {}) {
    options.push_back(WithLogger(log_));
    auto bc = NewBroadcaster(ctx_, Store(), options);
    EXPECT_TRUE(bc) << bc.error().Text();
    return bc ? *bc : nullptr;
  }
  // A fresh table on every group.
  void Table(const std::string& name) {
    for (const auto& g : Cluster().Groups()) Psql(g.id, "DROP TABLE IF EXISTS " + name + "; CREATE TABLE " + name + " (v int)");
  }
  // The table's values on one group, in order, one per line.
  std::string Values(int group, const std::string& table) {
    return Psql(group, "SELECT coalesce(string_agg(v::text, ',' ORDER BY v), '') FROM " + table);
  }
  std::string Prepared(int group) { return Psql(group, "SELECT count(*) FROM pg_prepared_xacts"); }

  core::Context ctx_ = core::Context::Background();
  std::shared_ptr<entities::entitytest::RecordingLogger> log_ = entities::entitytest::NewRecordingLogger();
};

TEST_F(BroadcasterTest, QueryGivesEveryGroupsRowsAndStillReportsAFailedGroup) {
  auto bc = Build();
  ASSERT_TRUE(bc);

  auto [rows, err] = bc->Query(ctx_, "SELECT current_setting('korvane.rgid'), $1::text, NULL", {"x"});
  EXPECT_FALSE(err) << err.Text();
  GroupRows want;
  for (int id : {1, 2, 3}) want[id] = {{std::to_string(id), "x", std::nullopt}};
  EXPECT_EQ(rows, want);

  // No rows: every group is still there, with an empty list.
  auto none = bc->Query(ctx_, "SELECT 1 WHERE false");
  EXPECT_FALSE(none.Err);
  EXPECT_EQ(none.Rows, (GroupRows{{1, {}}, {2, {}}, {3, {}}}));

  // One group fails: its output is its error, the others are complete,
  // and the call fails naming that group (without the statement again).
  auto failed = bc->Query(ctx_, std::string("SELECT ") + kFailsOnGroup2);
  const std::string group2 = "repgroup 2: query error: ERROR: division by zero (SQLSTATE 22012)";
  ASSERT_TRUE(failed.Err);
  EXPECT_EQ(failed.Err.Text(), group2);
  EXPECT_EQ(failed.Rows, (GroupRows{{1, {{"-1"}}}, {2, {{group2}}}, {3, {{"1"}}}}));

  // The failure sticks to group 2 and to no other.
  EXPECT_EQ(bc->Status(ctx_).Text(), group2);
  EXPECT_FALSE(bc->SingleStatus(ctx_, 1));
  EXPECT_EQ(bc->SingleStatus(ctx_, 2).Text(), group2);
  auto three = bc->SingleQuery(ctx_, 3, "SELECT current_setting('korvane.rgid')");
  ASSERT_TRUE(three) << three.error().Text();
  EXPECT_EQ(*three, (QueryRows{{"3"}}));
  auto two = bc->SingleQuery(ctx_, 2, "SELECT 1");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Text(), group2);
  auto again = bc->Query(ctx_, "SELECT 2");
  EXPECT_EQ(again.Rows, (GroupRows{{1, {{"2"}}}, {2, {{group2}}}, {3, {{"2"}}}}));
  EXPECT_EQ(again.Err.Text(), group2);
  bc->Close();
  bc->Close();

  // Several groups fail: the error names each of them, in group order.
  auto fresh = Build();
  ASSERT_TRUE(fresh);
  auto two_failed = fresh->Query(ctx_, "SELECT 1 / (current_setting('korvane.rgid')::int % 2 - 1)");
  EXPECT_EQ(two_failed.Err.Text(),
            "repgroup 1: query error: ERROR: division by zero (SQLSTATE 22012)\n"
            "repgroup 3: query error: ERROR: division by zero (SQLSTATE 22012)");
  EXPECT_EQ(two_failed.Rows.at(2), (QueryRows{{"-1"}}));
}

// A query that outlives its context is cancelled on every group at once,
// whether the calling thread runs it (every worker idle) or the workers do
// (a statement still queued before it).
TEST_F(BroadcasterTest, QueryEndsWithItsContextOnEveryGroup) {
  for (bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "behind a queued statement" : "every worker idle");
    auto bc = Build();
    ASSERT_TRUE(bc);
    if (queued) bc->Exec(ctx_, "SELECT pg_sleep(0.2)");
    auto [dctx, cancel] = core::WithTimeout(ctx_, 1s);
    auto started = std::chrono::steady_clock::now();
    auto result = bc->Query(dctx, "SELECT pg_sleep(30)");
    auto took = std::chrono::steady_clock::now() - started;
    cancel();
    EXPECT_LT(took, 10s);
    EXPECT_TRUE(core::Is(result.Err, core::ErrDeadlineExceeded)) << result.Err.Text();
    EXPECT_TRUE(result.Rows.empty());
    // The cancel reaches the servers: soon nothing sleeps there any more.
    for (int id : {1, 2, 3}) {
      const std::string sleeping =
          "SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(30)' AND state = 'active'";
      auto until = std::chrono::steady_clock::now() + 10s;
      while (Psql(id, sleeping) != "0" && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      EXPECT_EQ(Psql(id, sleeping), "0") << id;
    }
    bc->Close();
  }
}

TEST_F(BroadcasterTest, PlainCommitCommitsTheHealthyGroupsAndReportsTheFailedOne) {
  Table("plain_commit");
  auto bc = Build();
  ASSERT_TRUE(bc);
  bc->Begin(ctx_);
  bc->Exec(ctx_, "INSERT INTO plain_commit VALUES ($1)", {10});
  bc->Exec(ctx_, std::string("INSERT INTO plain_commit VALUES (") + kFailsOnGroup2 + ")");
  bc->Exec(ctx_, "INSERT INTO plain_commit VALUES (30)");  // skipped on group 2
  auto status = bc->Status(ctx_);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status.Text().starts_with("repgroup 2: exec error: ")) << status.Text();
  EXPECT_TRUE(status.Text().ends_with("ERROR: division by zero (SQLSTATE 22012)")) << status.Text();

  auto err = bc->Commit(ctx_, false);
  EXPECT_EQ(err, status);  // the same failure, reported again
  EXPECT_EQ(Values(1, "plain_commit"), "-1,10,30");
  EXPECT_EQ(Values(2, "plain_commit"), "");
  EXPECT_EQ(Values(3, "plain_commit"), "1,10,30");

  // After the commit the healthy groups serve another transaction; the
  // failed one stays failed.
  bc->Begin(ctx_);
  bc->Exec(ctx_, "INSERT INTO plain_commit VALUES (40)");
  EXPECT_EQ(bc->Commit(ctx_, false), status);
  EXPECT_EQ(Values(1, "plain_commit"), "-1,10,30,40");
  EXPECT_EQ(Values(2, "plain_commit"), "");
}

TEST_F(BroadcasterTest, TwoPhaseCommitIsAllOrNothing) {
  Table("two_phase");
  {
    auto bc = Build();
    ASSERT_TRUE(bc);
    bc->Begin(ctx_);
    bc->Exec(ctx_, "INSERT INTO two_phase VALUES (1)");
    bc->Exec(ctx_, std::string("INSERT INTO two_phase VALUES (") + kFailsOnGroup2 + ")");
    auto err = bc->Commit(ctx_, true);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Text().starts_with("repgroup 2: exec error: ")) << err.Text();
    for (int id : {1, 2, 3}) {
      SCOPED_TRACE(id);
      EXPECT_EQ(Values(id, "two_phase"), "");
      EXPECT_EQ(Prepared(id), "0");  // rolled back before Commit returned
    }
  }
  {
    auto bc = Build();
    ASSERT_TRUE(bc);
    bc->Begin(ctx_);
    bc->Exec(ctx_, "INSERT INTO two_phase VALUES (7)");
    EXPECT_FALSE(bc->Commit(ctx_, true));
    for (int id : {1, 2, 3}) {
      SCOPED_TRACE(id);
      EXPECT_EQ(Values(id, "two_phase"), "7");
      EXPECT_EQ(Prepared(id), "0");
    }
    // Without Begin there is nothing to prepare anywhere.
    auto err = bc->Commit(ctx_, true);
    EXPECT_TRUE(core::Is(err, ErrNoOpenTransaction)) << err.Text();
    EXPECT_TRUE(err.Text().starts_with("repgroup ")) << err.Text();
  }
}

TEST_F(BroadcasterTest, BeginTwiceFailsEveryGroupAndRollsTheFirstTransactionBack) {
  Table("begin_twice");
  auto bc = Build();
  ASSERT_TRUE(bc);
  bc->Begin(ctx_);
  bc->Exec(ctx_, "INSERT INTO begin_twice VALUES (1)");
  bc->Begin(ctx_);
  bc->Exec(ctx_, "INSERT INTO begin_twice VALUES (2)");
  auto err = bc->Status(ctx_);
  EXPECT_TRUE(core::Is(err, connect::ErrTransactionAlreadyBegin)) << err.Text();
  EXPECT_TRUE(core::Is(bc->Commit(ctx_, false), connect::ErrTransactionAlreadyBegin));
  for (int id : {1, 2, 3}) EXPECT_EQ(Values(id, "begin_twice"), "");
}

TEST_F(BroadcasterTest, AGroupDownAtBuildFailsClearlyAndLeavesNoConnectionOpen) {
  auto& down = *Cluster().GroupByID(3).server;
  ASSERT_FALSE(down.Stop());
  auto log = entities::entitytest::NewRecordingLogger();
  BaseBuilder b;
  b.Cluster = Store();
  b.WithLogger(log).WithInitTimeout(10s);
  auto bc = b.Build(ctx_);
  auto restart = down.Start();
  ASSERT_FALSE(restart) << restart.Text();
  ASSERT_FALSE(bc);
  EXPECT_TRUE(bc.error().Text().starts_with("connect repgroup 3 (shard-3) error: ")) << bc.error().Text();

  // The connections opened to the other groups are closed again.
  for (int id : {1, 2}) {
    SCOPED_TRACE(id);
    std::string left;
    for (int i = 0; i < 50; ++i) {
      left = Psql(id, "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'korvane_management'");
      if (left == "0") break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(left, "0");
  }
  // Every worker said it finished.
  size_t finished = 0;
  for (const auto& m : log->Messages(logger::Level::Debug)) finished += m.starts_with("finish broadcaster worker");
  EXPECT_EQ(finished, 3u);
}

// A caller that gives up while the groups prepare gets no commit, and no
// group keeps its part prepared: the abandoned parts are rolled back even
// though the caller's context has ended. Group 2 is made to stall in its
// prepare by waiting for a synchronous standby that does not exist.
TEST_F(BroadcasterTest, TwoPhaseCommitGivenUpDuringPrepareLeavesNothingPrepared) {
  Table("given_up");
  auto bc = Build();
  ASSERT_TRUE(bc);
  bc->Begin(ctx_);
  bc->Exec(ctx_, "INSERT INTO given_up VALUES (1)");
  bc->SingleExec(ctx_, 2, "SET LOCAL synchronous_commit = on");
  ASSERT_FALSE(bc->Status(ctx_));

  auto stall = [&](bool on) {
    Psql(2, on ? "ALTER SYSTEM SET synchronous_standby_names = 'nobody'" : "ALTER SYSTEM RESET synchronous_standby_names");
    Psql(2, "SELECT pg_reload_conf()");
    for (int i = 0; i < 50 && Psql(2, "SHOW synchronous_standby_names") != (on ? "nobody" : ""); ++i) {
      std::this_thread::sleep_for(20ms);
    }
  };
  stall(true);
  auto [cctx, cancel] = core::WithCancel(ctx_);
  core::Error err;
  std::thread committer([&, c = cctx] { err = bc->Commit(c, true); });
  bool stalled = false;
  for (int i = 0; i < 100 && !stalled; ++i) {
    stalled = Psql(2, "SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'SyncRep'") != "0";
    if (!stalled) std::this_thread::sleep_for(50ms);
  }
  cancel();
  stall(false);
  committer.join();
  ASSERT_TRUE(stalled) << "the prepare on group 2 never waited";
  EXPECT_TRUE(core::Is(err, core::ErrCanceled)) << err.Text();
  for (int id : {1, 2, 3}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Prepared(id), "0");
    EXPECT_EQ(Values(id, "given_up"), "");
  }
}

// When the coordinator's commit fails the outcome is unknown: the groups'
// parts stay prepared under the identifier for whoever resolves them.
TEST_F(BroadcasterTest, CoordinatorCommitFailureLeavesThePartsPreparedForResolution) {
  Table("undecided");
  // The coordinator's connection "breaks" at commit: nothing is committed.
  class BrokenCommit final : public connect::TinyTx {
   public:
    explicit BrokenCommit(CoordinatorTx inner) : inner_(std::move(inner)) {}
    core::Error Close(const core::Context& ctx) override { return inner_->Close(ctx); }
    core::Error Commit(const core::Context& ctx) override {
      (void)inner_->Close(ctx);
      return core::New("server closed the connection unexpectedly");
    }
    core::Error Rollback(const core::Context& ctx) override { return inner_->Rollback(ctx); }

   private:
    CoordinatorTx inner_;
  };
  auto store = std::make_shared<broadcasttest::FaultStore>(Store());
  std::string gid;
  store->getTwophaseGID = [&](const core::Context& ctx) -> core::Result<std::pair<CoordinatorTx, std::string>> {
    auto real = store->Inner()->GetTwophaseGID(ctx);
    if (!real) return real;
    gid = real->second;
    return std::pair<CoordinatorTx, std::string>(std::make_shared<BrokenCommit>(real->first), real->second);
  };
  auto bc = NewBroadcaster(ctx_, store, {WithLogger(log_)});
  ASSERT_TRUE(bc) << bc.error().Text();
  (*bc)->Begin(ctx_);
  (*bc)->Exec(ctx_, "INSERT INTO undecided VALUES (5)");
  auto err = (*bc)->Commit(ctx_, true);
  ASSERT_FALSE(gid.empty());
  EXPECT_EQ(err.Text(), "server closed the connection unexpectedly");
  for (int id : {1, 2, 3}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Psql(id, "SELECT string_agg(gid, ',') FROM pg_prepared_xacts"), gid);
    EXPECT_EQ(Values(id, "undecided"), "");
  }
  (*bc)->Close();

  // Resolved by the cluster store's rollback of the leftovers.
  auto data = RealStore()->GetClusterData(ctx_);
  ASSERT_TRUE(data) << data.error().Text();
  ASSERT_FALSE(RealStore()->RollbackTx(ctx_, *data, nullptr, gid));
  for (int id : {1, 2, 3}) EXPECT_EQ(Prepared(id), "0");
}

// The coordinator transaction with a hook run right after its commit.
class HookedCoordinator final : public connect::TinyTx {
 public:
  HookedCoordinator(CoordinatorTx inner, std::function<void()> afterCommit)
      : inner_(std::move(inner)), afterCommit_(std::move(afterCommit)) {}
  core::Error Close(const core::Context& ctx) override { return inner_->Close(ctx); }
  core::Error Commit(const core::Context& ctx) override {
    auto err = inner_->Commit(ctx);
    if (!err && afterCommit_) afterCommit_();
    return err;
  }
  core::Error Rollback(const core::Context& ctx) override { return inner_->Rollback(ctx); }

 private:
  CoordinatorTx inner_;
  std::function<void()> afterCommit_;
};

// A store whose coordinator runs hooks: one once the identifier is had,
// one once the coordinator committed. The identifier is kept.
std::shared_ptr<broadcasttest::FaultStore> HookedStore(ClusterStorePtr inner, std::string* gid,
                                                       std::function<void()> afterGID,
                                                       std::function<void()> afterCommit) {
  auto store = std::make_shared<broadcasttest::FaultStore>(std::move(inner));
  auto* raw = store.get();
  store->getTwophaseGID = [=](const core::Context& ctx) -> core::Result<std::pair<CoordinatorTx, std::string>> {
    auto real = raw->Inner()->GetTwophaseGID(ctx);
    if (!real) return real;
    *gid = real->second;
    if (afterGID) afterGID();
    return std::pair<CoordinatorTx, std::string>(std::make_shared<HookedCoordinator>(real->first, afterCommit),
                                                 real->second);
  };
  return store;
}

// The caller gives up at each step of a two-phase commit: before the
// decision nothing is committed and nothing stays prepared; once every
// group prepared and the coordinator committed, every group commits all
// the same.
TEST_F(BroadcasterTest, TwoPhaseCommitCancelledAtEachStep) {
  struct Case {
    const char* step;
    bool committed;
  } cases[] = {
      {"before the commit", false},
      {"once the identifier is had", false},
      {"after the coordinator committed", true},
  };
  int value = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    const std::string table = "cancelled_" + std::to_string(++value);
    Table(table);
    auto [cctx, cancel] = core::WithCancel(ctx_);
    std::string gid;
    const std::string step = c.step;
    auto store = HookedStore(
        Store(), &gid, [&, step] { if (step == "once the identifier is had") cancel(); },
        [&, step] { if (step == "after the coordinator committed") cancel(); });
    auto bc = NewBroadcaster(ctx_, store, {WithLogger(log_)});
    ASSERT_TRUE(bc) << bc.error().Text();
    (*bc)->Begin(cctx);
    (*bc)->Exec(cctx, "INSERT INTO " + table + " VALUES ($1)", {value});
    ASSERT_FALSE((*bc)->Status(cctx));
    if (step == "before the commit") cancel();
    auto err = (*bc)->Commit(cctx, true);
    (*bc)->Close();
    cancel();
    if (c.committed) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_TRUE(core::Is(err, core::ErrCanceled)) << err.Text();
    }
    for (int id : {1, 2, 3}) {
      SCOPED_TRACE(id);
      EXPECT_EQ(Values(id, table), c.committed ? std::to_string(value) : "");
      EXPECT_EQ(Prepared(id), "0");
    }
  }
}

// A group's server is killed (SIGKILL of its postmaster and every backend)
// between the prepare and the commit prepared. Its prepared part survives
// the crash: restarted in time, the group is reached again and committed;
// down for longer than the finishing may take, the error names the
// identifier and the group, whose part stays prepared until it is resolved.
TEST_F(BroadcasterTest, TwoPhaseCommitFinishesAfterAGroupIsKilledBeforeCommitPrepared) {
  auto& victim = *Cluster().GroupByID(2).server;
  for (bool restartInTime : {true, false}) {
    SCOPED_TRACE(restartInTime ? "restarted in time" : "down too long");
    const std::string table = restartInTime ? "killed_restarted" : "killed_down";
    Table(table);
    std::thread restarter;
    std::string gid;
    auto store = HookedStore(Store(), &gid, nullptr, [&] {
      victim.Crash();
      if (restartInTime) {
        restarter = std::thread([&] {
          auto err = victim.Start();
          EXPECT_FALSE(err) << err.Text();
        });
      }
    });
    auto bc = NewBroadcaster(ctx_, store, {WithLogger(log_)});
    ASSERT_TRUE(bc) << bc.error().Text();
    (*bc)->Begin(ctx_);
    (*bc)->Exec(ctx_, "INSERT INTO " + table + " VALUES (9)");
    auto err = (*bc)->Commit(ctx_, true);
    (*bc)->Close();
    if (restarter.joinable()) restarter.join();
    ASSERT_FALSE(gid.empty());
    if (restartInTime) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Text().starts_with("two-phase commit " + gid + " left prepared on repgroups 2: repgroup 2: "
                                         "commit prepared error: "))
          << err.Text();
      ASSERT_FALSE(victim.Start());
      EXPECT_EQ(Psql(2, "SELECT string_agg(gid, ',') FROM pg_prepared_xacts"), gid);
      // Resolved by the cluster store: the same commit prepared.
      auto data = RealStore()->GetClusterData(ctx_);
      ASSERT_TRUE(data) << data.error().Text();
      auto resolved = RealStore()->CommitTx(ctx_, *data, nullptr, gid);
      EXPECT_FALSE(resolved) << resolved.Text();
    }
    for (int id : {1, 2, 3}) {
      SCOPED_TRACE(id);
      EXPECT_EQ(Values(id, table), "9");
      EXPECT_EQ(Prepared(id), "0");
    }
  }
}

}  // namespace
}  // namespace vvz::pg::broadcast
