// The rebalance service on four real replication groups under writers on
// every partition of a table and of a table colocated with it, two on each
// group: five moves, each with its write block measured; a move carries
// its colocated partition in the same job and commit; a cancelled move
// lifts its block at once and leaves the pair together, also when the
// destination stopped answering. Oracle: every acknowledged row is where
// it belongs, once, on every group.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/adapter/etcd/connect.h"
#include "internal/cluster/live_cluster_fixture.h"
#include "internal/cluster/rebalance/service.h"
#include "internal/core/format.h"
#include "internal/logger/silent/silent.h"
#include "internal/pg/broadcast/cluster_adapter.h"
#include "internal/pg/quote.h"
#include "platform/tests/korvane_cluster.h"
#include "platform/tests/korvane_writer.h"

namespace vvz::cluster::rebalance {
namespace {

using namespace std::chrono_literals;
using platformtest::KorvaneClusterTest;
using platformtest::Layout;
using platformtest::Writer;
using Clock = std::chrono::steady_clock;

constexpr int kLoadGroups = 4;

class RebalanceLoadTest : public KorvaneClusterTest {
 protected:
  static void SetUpTestSuite() { SetUpCluster(kLoadGroups); }

  void SetUp() override {
    KorvaneClusterTest::SetUp();
    if (HasFatalFailure()) return;
    log_ = std::make_shared<testing::HookLogger>();
    auto cs = OpenClusterStore();
    ASSERT_TRUE(cs) << cs.error().Text();
    store_ = *cs;
    auto builder = std::make_shared<pg::broadcast::BaseBuilder>();
    builder->Cluster = pg::broadcast::NewClusterStoreAdapter(store_);
    builder->Logger = log_;
    auto svc = NewService(StoreCluster(store_), builder, {WithLogger(log_)});
    ASSERT_TRUE(svc) << svc.error().Text();
    svc_ = *svc;
  }
  void TearDown() override {
    if (store_) (void)store_->Close();
  }

  static std::vector<int> Partmap(const std::string& table) {
    std::vector<int> out;
    for (const auto& row : Rows(1, fmt::format("select rgid from korvane.parts where rel = {}::regclass order by pnum",
                                               pg::QL(table))))
      out.push_back(std::stoi(*row[0]));
    return out;
  }
  static std::string Leftovers(int id) {
    return Value(id,
                 "select concat_ws(' ',"
                 " (select string_agg('sub:' || subname, ' ') from pg_subscription),"
                 " (select string_agg('pub:' || pubname, ' ') from pg_publication),"
                 " (select string_agg('slot:' || slot_name, ' ') from pg_replication_slots),"
                 " (select string_agg('protect:' || tgrelid::regclass, ' ') from pg_trigger where tgname like "
                 "'korvane\\_write\\_protection%'),"
                 " (select string_agg('mark:' || job, ' ') from korvane_internal.move_marks),"
                 " (select string_agg('copy:' || c.relname, ' ') from pg_class c join pg_namespace n on n.oid = "
                 "c.relnamespace where n.nspname = 'public' and c.relkind = 'r' and not c.relispartition and "
                 "c.relname ~ '_[0-9]+$'))");
  }
  static void ExpectClean(const std::string& table) {
    const std::string layout = Layout(1, table);
    for (int id = 1; id <= kLoadGroups; ++id) {
      SCOPED_TRACE(fmt::format("group {}", id));
      EXPECT_EQ(Leftovers(id), "");
      EXPECT_EQ(Layout(id, table), layout);
      EXPECT_EQ(Value(id, "select count(*) from korvane.dictionary_check()"), "0");
    }
  }
  // Every acknowledged row once, in the partition it hashes into, read on
  // its holder's own table; and the same count on every group.
  static void ExpectAcknowledged(const std::string& table, int nparts, const std::map<long, std::string>& expected) {
    const std::string ref = table + "_expected";
    Exec(1, fmt::format("create table {} (id bigint, v text)", ref));
    std::string rows;
    for (const auto& [id, v] : expected) rows += fmt::format("{}\t{}\n", id, v);
    auto s = Connect(1);
    ASSERT_TRUE(s);
    ASSERT_FALSE(s->CopyIn(fmt::format("copy {} from stdin", ref), rows));
    const auto map = Partmap(table);
    for (int p = 0; p < nparts; ++p) {
      const std::string sum = "count(*) || ' ' || md5(coalesce(string_agg(id || ':' || v, ',' order by id), ''))";
      EXPECT_EQ(Value(map[p], fmt::format("select {} from {}_{}", sum, table, p)),
                Value(1, fmt::format("select {} from {} where satisfies_hash_partition({}::regclass, {}, {}, id)", sum,
                                     ref, pg::QL(table), nparts, p)))
          << table << " partition " << p;
    }
    EXPECT_EQ(SameEverywhere("select count(*) from " + table), std::to_string(expected.size()));
    Exec(1, "drop table " + ref);
  }
  // A sharded table and one colocated with it, name_c.
  static void CreatePair(const std::string& name, int nparts) {
    Exec(1, fmt::format("CREATE TABLE {0} (id bigint PRIMARY KEY, v text) WITH (distributed_by = 'id', num_parts = {1});"
                        "CREATE TABLE {0}_c (id bigint PRIMARY KEY, v text) WITH (distributed_by = 'id', num_parts = {1}, "
                        "colocate_with = '{0}')",
                        name, nparts));
  }
  // A key of the table in a partition that group holds, not partition 0
  // ("" when it holds none).
  static std::string KeyOn(const std::string& table, int nparts, int group) {
    const auto map = Partmap(table);
    for (int p = 1; p < nparts; ++p)
      if (map[p] == group)
        return Value(1, fmt::format("select g from generate_series(1, 100000) g where "
                                    "satisfies_hash_partition({}::regclass, {}, {}, g::bigint) limit 1",
                                    pg::QL(table), nparts, p));
    return "";
  }
  // Whether a lock on the table on that group matches where.
  static bool HasLock(int group, const std::string& table, const std::string& where) {
    return Value(group, fmt::format("select count(*) from pg_locks where locktype = 'relation' and relation = "
                                    "{}::regclass and {}",
                                    pg::QL(table), where)) != "0";
  }
  // Once a move's commit is next, the writer opens a transaction with sql
  // and holding turns true.
  void HoldBeforeTheCommit(platformtest::Session& writer, std::string sql, std::atomic<bool>& holding) {
    svc_->WithJobSetup([&writer, sql = std::move(sql), &holding](Job& job) {
      job.WithStateHook([&writer, sql, &holding](std::string_view s) {
        if (s == kStateCommitting && !holding) {
          if (auto err = writer.Exec("begin; " + sql)) return err;
          holding = true;
        }
        return core::Error();
      });
    });
  }
  // The backends of the move jobs on a group: the tool's sessions that
  // hold no extension lock.
  static std::vector<int> JobBackends(int id) {
    std::vector<int> out;
    for (const auto& row : Rows(id, "select pid from pg_stat_activity where application_name = 'korvane_management' "
                                    "and pid <> pg_backend_pid() and backend_type = 'client backend' and query not "
                                    "like '%pg_advisory_xact_lock%'"))
      out.push_back(std::stoi(*row[0]));
    return out;
  }

  core::Context ctx_ = core::Context::Background();
  std::shared_ptr<testing::HookLogger> log_;
  ClusterStorePtr store_;
  ServicePtr svc_;
};

// What the jobs of a run did, from their state hooks.
struct JobRecord {
  size_t relations = 0;
  std::vector<std::pair<std::string, Clock::time_point>> states;
  // "block ms (wait for the last rows + commit, blocks)".
  std::string Breakdown() const {
    Clock::time_point blocked{}, committing{}, done{};
    int blocks = 0;
    for (const auto& [s, t] : states) {
      if (s == kStateWaitFullSync) blocked = t, ++blocks;
      if (s == kStateCommitting) committing = t;
      if (s == kStateComplete) done = t;
    }
    const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    return fmt::format("{}ms ({} + {}, {} block{})", ms(done - blocked), ms(committing - blocked), ms(done - committing),
                       blocks, blocks == 1 ? "" : "s");
  }
  // From the last block to the commit.
  Clock::duration Block() const {
    Clock::time_point blocked{}, done{};
    for (const auto& [s, t] : states) {
      if (s == kStateWaitFullSync) blocked = t;
      if (s == kStateComplete) done = t;
    }
    return done - blocked;
  }
};

TEST_F(RebalanceLoadTest, FiveMovesUnderWritersOnEveryPartitionBlockBrieflyAndLoseNothing) {
  const auto started = Clock::now();
  constexpr int kParts = 8;
  CreatePair("ld", kParts);
  Exec(1, "insert into ld select g, 'seed' from generate_series(1, 20000) g");
  Exec(2, "insert into ld_c select g, 'seed' from generate_series(1, 5000) g");
  std::map<long, std::string> expected, expectedC;
  for (long i = 1; i <= 20000; ++i) expected[i] = "seed";
  for (long i = 1; i <= 5000; ++i) expectedC[i] = "seed";

  std::mutex mu;
  std::vector<JobRecord> jobs;
  svc_->WithJobSetup([&](Job& job) {
    std::lock_guard lock(mu);
    jobs.push_back({job.Relations().size(), {}});
    const size_t n = jobs.size() - 1;
    job.WithStateHook([&, n](std::string_view s) {
      std::lock_guard l(mu);
      jobs[n].states.emplace_back(std::string(s), Clock::now());
      return core::Error();
    });
  });

  std::vector<std::unique_ptr<Writer>> writers;
  for (int g = 1; g <= kLoadGroups; ++g) {
    writers.push_back(std::make_unique<Writer>(g, "ld", g * 1000000L));
    writers.push_back(std::make_unique<Writer>(g, "ld_c", g * 1000000L + 500000));
  }
  ASSERT_TRUE(platformtest::Eventually([&] {
    return std::all_of(writers.begin(), writers.end(), [](const auto& w) { return w->Done() > 10; });
  }));
  for (int p = 0; p < 5; ++p) {
    SCOPED_TRACE(fmt::format("partition {}", p));
    const int src = Partmap("ld")[p];
    const int dst = src % kLoadGroups + 1;
    auto err = svc_->MovePartition(ctx_, "public", "ld", p, src, dst);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(Partmap("ld")[p], dst);
    EXPECT_EQ(Partmap("ld_c"), Partmap("ld"));
  }
  std::vector<long> done;
  for (const auto& w : writers) done.push_back(w->Done());
  ASSERT_TRUE(platformtest::Eventually([&] {
    for (size_t i = 0; i < writers.size(); ++i)
      if (writers[i]->Done() <= done[i] + 5) return false;
    return true;
  }));
  for (auto& w : writers) w->Stop();
  svc_->WithJobSetup(nullptr);

  // One job per move, carrying the colocated partition, each block short:
  // the commit waits for its locks at most a few seconds and is then
  // given up and tried again, never minutes.
  ASSERT_EQ(jobs.size(), 5u);
  std::string blocks;
  for (const auto& j : jobs) {
    EXPECT_EQ(j.relations, 2u);
    const auto block = std::chrono::duration_cast<std::chrono::milliseconds>(j.Block());
    blocks += " " + j.Breakdown();
    EXPECT_LT(block, 15s) << "a write block of " << block.count() << " ms";
  }
  std::printf("write blocks of the five moves on %d groups:%s\n", kLoadGroups, blocks.c_str());

  for (size_t i = 0; i < writers.size(); ++i)
    for (const auto& [id, v] : writers[i]->Acked()) (i % 2 ? expectedC : expected)[id] = v;
  ExpectAcknowledged("ld", kParts, expected);
  ExpectAcknowledged("ld_c", kParts, expectedC);
  ExpectClean("ld");
  std::printf("wall time %.1f s\n", std::chrono::duration<double>(Clock::now() - started).count());
}

// A writer holds the parent on its own group and, in the same transaction,
// writes to a partition on the destination, whose parent the commit holds
// already while it waits for the writer's group. The writer's statement
// goes through while the commit holds that parent (no cycle across two
// groups that only a lock timeout breaks), and the commit follows the
// writer's.
TEST_F(RebalanceLoadTest, AWriterTheCommitWaitsForStillWritesWhereTheCommitHoldsTheParent) {
  constexpr int kParts = 8;
  Exec(1, fmt::format("CREATE TABLE wd (id bigint PRIMARY KEY, v text) WITH (distributed_by = 'id', num_parts = {})",
                      kParts));
  const auto map = Partmap("wd");
  const int src = map[0], dst = src % kLoadGroups + 1;
  const int writerGroup = dst % kLoadGroups + 1;
  ASSERT_NE(writerGroup, dst);
  // A key in a partition of the writer's group and one in a partition of
  // the destination, neither the moved one.
  const std::string local = KeyOn("wd", kParts, writerGroup), remote = KeyOn("wd", kParts, dst);
  ASSERT_FALSE(local.empty() || remote.empty());

  auto writer = Connect(writerGroup);
  ASSERT_TRUE(writer);
  std::atomic<bool> holding = false;
  HoldBeforeTheCommit(*writer, fmt::format("insert into wd values ({}, 'held')", local), holding);
  core::Error moveErr;
  std::thread move([&] { moveErr = svc_->MovePartition(ctx_, "public", "wd", 0, src, dst); });
  EXPECT_TRUE(platformtest::Eventually([&] { return holding.load(); }));
  // The commit waits for the writer's group...
  EXPECT_TRUE(platformtest::Eventually([&] { return HasLock(writerGroup, "wd", "not granted"); }));
  // ...and the writer's row for the destination goes in meanwhile.
  auto err = writer->Exec(fmt::format("insert into wd values ({}, 'through')", remote));
  EXPECT_FALSE(err) << err.Text();
  // Both hold the destination's parent at once: the writer's statement
  // there kept its lock, and the commit has it too.
  EXPECT_TRUE(
      platformtest::Eventually([&] { return HasLock(dst, "wd", "granted and mode = 'ExclusiveLock'"); }, 30s));
  EXPECT_FALSE(writer->Exec("commit"));
  move.join();
  svc_->WithJobSetup(nullptr);
  ASSERT_FALSE(moveErr) << moveErr.Text();
  EXPECT_EQ(Partmap("wd")[0], dst);
  EXPECT_EQ(SameEverywhere(fmt::format("select string_agg(v, ',' order by v) from wd where id in ({}, {})", local,
                                       remote)),
            "held,through");
  ExpectClean("wd");
}

// A writer that holds one of two colocated tables on its group and then
// writes to the other, while the move of their partition waits for it: the
// commit lets go of both while it waits, so the writer's second statement
// goes through (it is never left waiting for a table the commit took
// first, nor ended as a deadlock), and the move follows the writer's
// commit.
TEST_F(RebalanceLoadTest, AWriterOfTwoColocatedTablesIsNotCaughtBetweenTheirLocks) {
  constexpr int kParts = 8;
  CreatePair("wp", kParts);
  const auto map = Partmap("wp");
  const int src = map[0], dst = src % kLoadGroups + 1;
  const int writerGroup = dst % kLoadGroups + 1;
  const std::string key = KeyOn("wp", kParts, writerGroup);
  ASSERT_FALSE(key.empty());

  auto writer = Connect(writerGroup);
  ASSERT_TRUE(writer);
  // Its own deadlock check comes later than the commit's lock waits give up.
  ASSERT_FALSE(writer->Exec("set deadlock_timeout = '2s'"));
  std::atomic<bool> holding = false;
  HoldBeforeTheCommit(*writer, fmt::format("insert into wp_c values ({}, 'first')", key), holding);
  core::Error moveErr;
  std::thread move([&] { moveErr = svc_->MovePartition(ctx_, "public", "wp", 0, src, dst); });
  EXPECT_TRUE(platformtest::Eventually([&] { return holding.load(); }));
  EXPECT_TRUE(platformtest::Eventually([&] {
    return HasLock(writerGroup, "wp_c", "not granted");
  }));
  auto err = writer->Exec(fmt::format("insert into wp values ({}, 'second')", key));
  EXPECT_FALSE(err) << err.Text();
  EXPECT_FALSE(writer->Exec("commit"));
  move.join();
  svc_->WithJobSetup(nullptr);
  ASSERT_FALSE(moveErr) << moveErr.Text();
  EXPECT_EQ(Partmap("wp")[0], dst);
  EXPECT_EQ(Partmap("wp_c"), Partmap("wp"));
  EXPECT_EQ(SameEverywhere(fmt::format("select (select v from wp where id = {0}) || ',' || (select v from wp_c where "
                                       "id = {0})",
                                       key)),
            "second,first");
  ExpectClean("wp");
}

TEST_F(RebalanceLoadTest, ACancelledMoveLiftsItsBlockAndLeavesThePairTogether) {
  Exec(1, "CREATE TABLE cm (id bigint PRIMARY KEY, v text) WITH (distributed_by = 'id', num_parts = 4)");
  Exec(1, "CREATE TABLE cm_c (id bigint PRIMARY KEY, v text) WITH (distributed_by = 'id', num_parts = 4, colocate_with = 'cm')");
  Exec(1, "insert into cm select g, 'x' from generate_series(1, 4000) g; insert into cm_c select g, 'c' from generate_series(1, 4000) g");
  const auto before = Partmap("cm");
  const int src = before[0], dst = src % kLoadGroups + 1;
  auto [ctx, cancel] = core::WithCancel(ctx_);
  int jobs = 0;
  Clock::time_point cancelledAt;
  svc_->WithJobSetup([&](Job& job) {
    ++jobs;
    // Cancelled while writes are blocked, as by an interrupt of the command.
    job.WithStateHook([&](std::string_view s) {
      if (s == kStateWaitFullSync) {
        cancelledAt = Clock::now();
        cancel();
      }
      return core::Error();
    });
  });
  auto err = svc_->MovePartition(ctx, "public", "cm", 0, src, dst);
  const auto took = Clock::now() - cancelledAt;
  svc_->WithJobSetup(nullptr);
  EXPECT_TRUE(core::Is(err, core::ErrCanceled)) << err.Text();
  EXPECT_EQ(jobs, 1);
  EXPECT_LT(took, 20s);
  // Nothing moved, the pair is together and writes go through at once.
  EXPECT_EQ(Partmap("cm"), before);
  EXPECT_EQ(Partmap("cm_c"), before);
  for (int id = 1; id <= kLoadGroups; ++id)
    EXPECT_EQ(Value(id, "select count(*) from pg_trigger where tgname = 'korvane_write_protection'"), "0") << id;
  Exec(3, "update cm set v = 'y'; update cm_c set v = 'd'");
  ASSERT_FALSE(svc_->RebalanceCleanup(ctx_));
  ExpectClean("cm");
  EXPECT_EQ(SameEverywhere("select count(*) from cm where v = 'y'"), "4000");
}

TEST_F(RebalanceLoadTest, ACancelledMoveDoesNotWaitForADestinationThatStoppedAnswering) {
  Exec(1, "CREATE TABLE st (id bigint PRIMARY KEY, v text) WITH (distributed_by = 'id', num_parts = 4)");
  Exec(1, "insert into st select g, 'x' from generate_series(1, 20000) g");
  const auto before = Partmap("st");
  const int src = before[1], dst = src % kLoadGroups + 1;
  auto [ctx, cancel] = core::WithCancel(ctx_);
  std::vector<int> stopped;
  std::atomic<bool> frozen{false};
  svc_->WithJobSetup([&](Job& job) {
    job.WithStateHook([&](std::string_view s) {
      if (s != kStateWaitInitCopy) return core::Error();
      // The destination's session of the job stops answering, as a host
      // cut off does.
      stopped = JobBackends(dst);
      for (int pid : stopped) EXPECT_EQ(kill(pid, SIGSTOP), 0);
      frozen = true;
      return core::Error();
    });
  });
  struct Thaw {
    std::vector<int>& pids;
    ~Thaw() {
      for (int pid : pids) kill(pid, SIGCONT);
    }
  } thaw{stopped};
  Clock::time_point cancelledAt;
  // The interrupt comes while the job waits on the frozen session.
  std::thread interrupt([&] {
    for (int i = 0; i < 1200 && !frozen; ++i) std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(1s);
    cancelledAt = Clock::now();
    cancel();
  });
  auto err = svc_->MovePartition(ctx, "public", "st", 1, src, dst);
  const auto took = Clock::now() - cancelledAt;
  interrupt.join();
  svc_->WithJobSetup(nullptr);
  // The cleanup could not reach the destination either: its error is the result.
  EXPECT_TRUE(err);
  ASSERT_FALSE(stopped.empty()) << err.Text();
  // The job gives up the destination within seconds (the session's
  // cancel grace and the cleanup's short time), not when it answers again.
  EXPECT_LT(took, 30s);
  for (int pid : stopped) kill(pid, SIGCONT);
  EXPECT_EQ(Partmap("st"), before);
  EXPECT_EQ(Value(src, "select count(*) from pg_trigger where tgname = 'korvane_write_protection'"), "0");
  ASSERT_TRUE(platformtest::Eventually([&] { return !svc_->RebalanceCleanup(ctx_); }));
  ExpectClean("st");
}

}  // namespace
}  // namespace vvz::cluster::rebalance
