// The rebalance service and its move jobs on three real replication groups
// joined into one database: moves under a steady insert/update load lose no
// row (count and checksum of every partition), an even rebalance spreads
// what was piled up, a failure or a killed source in each state of a job is
// cleaned up without a trace of the move, and global tables are copied.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/adapter/etcd/connect.h"
#include "internal/cluster/live_cluster_fixture.h"
#include "internal/cluster/rebalance/service.h"
#include "internal/core/format.h"
#include "internal/entities/entitytest/recording_logger.h"
#include "internal/logger/silent/silent.h"
#include "internal/pg/broadcast/cluster_adapter.h"
#include "internal/pg/connect/conn.h"
#include "internal/pg/quote.h"
#include "platform/tests/korvane_cluster.h"
#include "platform/tests/korvane_writer.h"

namespace vvz::cluster::rebalance {
namespace {

using namespace std::chrono_literals;
using platformtest::KorvaneClusterTest;
using platformtest::Session;
using platformtest::Eventually;
using platformtest::Layout;
using platformtest::Writer;

// Gives each test its own logger, store client and service over the live groups. The tests watch
// and steer jobs through WithJobSetup, whose callback sees each job before it runs, and check the
// outcome by querying the groups directly.
class RebalanceServiceTest : public KorvaneClusterTest {
 protected:
  void SetUp() override {
    KorvaneClusterTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be asked
    // for here before cluster_ is used.
    if (HasFatalFailure()) return;
    log_ = std::make_shared<testing::HookLogger>();
    entities::store::ClusterStoreConnInfo info;
    info.ClusterName = cluster_->Name();
    for (const auto& e : cluster_->StoreEndpoints()) {
      // The endpoints are joined with commas, with none before the first.
      if (!info.StoreConnInfo.Endpoints.empty()) info.StoreConnInfo.Endpoints += ",";
      info.StoreConnInfo.Endpoints += e;
    }
    auto raw = adapter::etcd::NewStoreFromConnInfo(ctx_, info, logger::silent::New());
    ASSERT_TRUE(raw) << raw.error().Text();
    auto cs = NewClusterStore(info, log_, *raw);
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
    // The store is null when SetUp stopped before opening it.
    if (store_) (void)store_->Close();
  }

  static std::vector<int> Partmap(const std::string& table) {
    // The result is indexed by partition number, which works because the rows come ordered by
    // pnum. The map is read on group 1; ExpectClean compares the layouts of all the groups.
    std::vector<int> out;
    for (const auto& row : Rows(1, fmt::format("select rgid from korvane.parts where rel = {}::regclass order by pnum",
                                               pg::QL(table))))
      out.push_back(std::stoi(*row[0]));
    return out;
  }
  // What is left of moves on a group.
  static std::string Leftovers(int id) {
    // string_agg over no rows is null and concat_ws leaves nulls out, so a group without leftovers
    // gives an empty string. The copy part looks for ordinary tables in public whose name ends in
    // an underscore and digits and that are not attached as a partition. A test table with such a
    // name would be reported as a leftover.
    return Value(id,
                 "select concat_ws(' ',"
                 " (select string_agg('sub:' || subname, ' ') from pg_subscription),"
                 " (select string_agg('pub:' || pubname, ' ') from pg_publication),"
                 " (select string_agg('slot:' || slot_name, ' ') from pg_replication_slots),"
                 " (select string_agg('protect:' || tgrelid::regclass, ' ') from pg_trigger where tgname like "
                 "'korvane\\_write\\_protection%'),"
                 " (select string_agg('copy:' || c.relname, ' ') from pg_class c join pg_namespace n on n.oid = "
                 "c.relnamespace where n.nspname = 'public' and c.relkind = 'r' and not c.relispartition and "
                 "c.relname ~ '_[0-9]+$'))");
  }
  static void ExpectClean(const std::string& table, const std::string& layout) {
    // Every group is checked, not just source and destination, because each one keeps its own copy
    // of the dictionary and of the layout.
    for (int id = 1; id <= kGroups; ++id) {
      SCOPED_TRACE(fmt::format("group {}", id));
      EXPECT_EQ(Leftovers(id), "");
      EXPECT_EQ(Layout(id, table), layout);
      EXPECT_EQ(Value(id, "select count(*) from korvane.dictionary_check()"), "0");
    }
  }
  // Count and checksum of each partition, read on its holder's own table.
  static std::vector<std::string> PartitionSums(const std::string& table) {
    // Reads the table named after the partition on the group that holds it, so a row stored in the
    // wrong place shows up. Ordering by id makes the checksum independent of physical order, and
    // coalesce keeps an empty partition from turning the whole text into null.
    std::vector<std::string> out;
    auto map = Partmap(table);
    for (size_t p = 0; p < map.size(); ++p)
      out.push_back(Value(map[p], fmt::format("select count(*) || ' ' || md5(coalesce(string_agg(id || ':' || v, ',' "
                                              "order by id), '')) from {}_{}",
                                              table, p)));
    return out;
  }

  // "HH:MM:SS.mmm" (UTC) of a time.
  static std::string Clock(std::chrono::system_clock::time_point t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    // Milliseconds since midnight. For example 3723004 gives 01:02:03.004.
    const long day = ms % 86400000;
    return fmt::format("{:02}:{:02}:{:02}.{:03}", day / 3600000, day / 60000 % 60, day / 1000 % 60, day % 1000);
  }

  core::Context ctx_ = core::Context::Background();
  std::shared_ptr<testing::HookLogger> log_;
  ClusterStorePtr store_;
  ServicePtr svc_;
};

// Two writers keep inserting and updating while partitions leave group 3 and come back. Each
// acknowledged write is then compared, partition by partition, with what the holder's table
// contains.
TEST_F(RebalanceServiceTest, MovesUnderLoadLoseNoRowAndTheEvenRebalanceSpreadsThemAgain) {
  Exec(1, "CREATE TABLE ld (id bigint PRIMARY KEY, v text) WITH (distributed_by = 'id', num_parts = 6)");
  Exec(1, "CREATE TABLE ld_c (id bigint PRIMARY KEY, v text) WITH (distributed_by = 'id', num_parts = 6, colocate_with = 'ld')");
  Exec(1, "insert into ld select g, 'seed' from generate_series(1, 5000) g");
  Exec(2, "insert into ld_c select g, 'c' from generate_series(1, 500) g");
  std::map<long, std::string> expected;
  // Starts from the seed rows; what the writers had acknowledged is laid over it once they have
  // stopped.
  for (long i = 1; i <= 5000; ++i) expected[i] = "seed";

  // Every state each job enters, with its time, for the report of a lost row.
  std::mutex stateMu;
  // Written from the job hooks, which may run on several threads during the even rebalance, hence
  // the lock in note.
  std::vector<std::string> states;
  const auto note = [&](const std::string& what) {
    std::lock_guard lock(stateMu);
    states.push_back(Clock(std::chrono::system_clock::now()) + " " + what);
  };
  svc_->WithJobSetup([&](Job& job) {
    // The table name is copied into the hook, while note is held by reference and has to outlive
    // the jobs. Returning an empty error lets the job go on.
    job.WithStateHook([&note, rel = job.calcTabname()](std::string_view s) {
      note(rel + " " + std::string(s));
      return core::Error();
    });
  });
  note("layout " + Layout(1, "ld"));

  // The starting ids lie far apart and above the seed's 5000, so the origin of a row can be told
  // from its id later.
  Writer w1(3, "ld", 1000000), w2(1, "ld", 2000000);
  // Waits until both writers have made progress, so that the first move already runs under load.
  ASSERT_TRUE(Eventually([&] { return w1.Done() > 10 && w2.Done() > 10; }));
  // Pile group 3's partitions onto groups 1 and 2, as if group 3 were new.
  auto map = Partmap("ld");
  for (size_t p = 0; p < map.size(); ++p) {
    if (map[p] != 3) continue;
    // Odd partitions go to group 1 and even ones to group 2. The map read before the loop stays
    // good for this, as each move changes the partition just visited.
    auto err = svc_->MovePartition(ctx_, "public", "ld", static_cast<int>(p), 3, p % 2 ? 1 : 2);
    ASSERT_FALSE(err) << err.Text();
  }
  for (int g : Partmap("ld")) EXPECT_NE(g, 3);
  EXPECT_EQ(Partmap("ld_c"), Partmap("ld"));
  note("layout " + Layout(1, "ld"));
  auto err = svc_->EvenRebalance(ctx_, true);
  ASSERT_FALSE(err) << err.Text();
  note("layout " + Layout(1, "ld"));
  // Progress is measured from here, so the check proves that writes still get through after the
  // last move and not merely that they did before it.
  const long doneAt = w1.Done();
  ASSERT_TRUE(Eventually([&] { return w1.Done() > doneAt + 10; }));
  // The writers must be stopped before their acknowledged rows are read, or the expected set would
  // still be changing.
  w1.Stop();
  w2.Stop();
  // The hooks refer to locals of this test, so they are taken off once the moves are done.
  svc_->WithJobSetup(nullptr);
  for (const auto& w : {&w1, &w2})
    for (const auto& [id, v] : w->Acked()) expected[id] = v;
  // The rows of a partition that differ from what was acknowledged: which
  // writer had them acknowledged and when, beside the states of the jobs.
  const auto lost = [&](size_t p) {
    std::string out = "rows not as acknowledged (id, acknowledged, found, by, at):\n";
    for (const auto& row : Rows(1, fmt::format("select e.id, e.v, coalesce(l.v, '<none>') from ld_expected e left join "
                                               "ld l on l.id = e.id where satisfies_hash_partition('ld'::regclass, 6, "
                                               "{}, e.id) and l.v is distinct from e.v order by e.id",
                                               p))) {
      const long id = std::stol(*row[0]);
      // Ids from 2000000 belong to the writer on group 1, those from 1000000 up to there to the
      // one on group 3, and lower ones to the seed.
      const Writer* w = id >= 2000000 ? &w2 : id >= 1000000 ? &w1 : nullptr;
      std::string at = "-";
      if (w) {
        auto it = w->AckedAt().find(id);
        if (it != w->AckedAt().end()) at = Clock(it->second);
      }
      out += fmt::format("  {} {} {} {} {}\n", id, *row[1], *row[2],
                         w == &w2 ? "writer on group 1" : w ? "writer on group 3" : "seed", at);
    }
    out += "job states:\n";
    for (const auto& line : states) out += "  " + line + "\n";
    return out;
  };

  std::map<int, int> counts;
  for (int g : Partmap("ld")) counts[g]++;
  // Six partitions over three groups leave exactly two on each.
  EXPECT_EQ(counts, (std::map<int, int>{{1, 2}, {2, 2}, {3, 2}}));
  EXPECT_EQ(Partmap("ld_c"), Partmap("ld"));
  ExpectClean("ld", Layout(1, "ld"));

  // Every partition holds exactly the acknowledged rows that hash into it.
  Exec(1, "create table ld_expected (id bigint, v text)");
  std::string rows;
  // Tab and newline are the separators of COPY's text format.
  for (const auto& [id, v] : expected) rows += fmt::format("{}\t{}\n", id, v);
  auto s = Connect(1);
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->CopyIn("copy ld_expected from stdin", rows));
  const auto sums = PartitionSums("ld");
  for (size_t p = 0; p < sums.size(); ++p) {
    // Computes the same count and checksum from the expected rows, picked by hash for modulus 6
    // and remainder p. The report of lost rows is streamed, so its query runs just when the
    // comparison fails.
    EXPECT_EQ(sums[p], Value(1, fmt::format("select count(*) || ' ' || md5(coalesce(string_agg(id || ':' || v, ',' order "
                                            "by id), '')) from ld_expected where satisfies_hash_partition('ld'::regclass, "
                                            "6, {}, id)",
                                            p)))
        << "partition " << p << "\n"
        << lost(p);
  }
  EXPECT_EQ(SameEverywhere("select count(*) from ld"), std::to_string(expected.size()));
  EXPECT_EQ(SameEverywhere("select count(*) from ld_c"), "500");
  // ANALYZE ran on the groups the moves touched.
  for (int id = 1; id <= kGroups; ++id)
    EXPECT_EQ(Value(id, "select count(*) > 0 from pg_statistic where starelid = 'ld'::regclass"), "t") << id;
}

// Commits on the source are asynchronous: the last ones before writes are
// blocked can still be in its WAL buffers when the job takes the position it
// waits for, while everything before them is written and sent. A stopped WAL
// writer keeps them there; the move must carry them all the same, those of a
// session on the source and those that reach it through another group's
// foreign partition.
TEST_F(RebalanceServiceTest, CommitsNotYetWrittenWhenWritesAreBlockedAreMoved) {
  Exec(1, "CREATE TABLE lc (id bigint PRIMARY KEY, v text) WITH (distributed_by = 'id', num_parts = 3)");
  Exec(1, "insert into lc select g, 'seed' from generate_series(1, 1000) g");
  const int p = 0;
  const int src = Partmap("lc")[p];
  // Picks the next group round the ring, so groups 1, 2 and 3 lead to 2, 3 and 1 and the
  // destination always differs from the source.
  const int dst = src % kGroups + 1;
  const pid_t walwriter = std::stoi(Value(src, "select pid from pg_stat_activity where backend_type = 'walwriter'"));
  // Wakes the WAL writer on every way out, including a failed assertion; a process left stopped
  // would trouble the tests that follow on this cluster. Sending SIGCONT to a running process
  // changes nothing.
  struct Thaw {
    pid_t pid;
    ~Thaw() { kill(pid, SIGCONT); }
  } thaw{walwriter};
  auto late = Connect(src);
  // One more step round the ring gives the group that is neither source nor destination, so its
  // inserts reach the partition through a foreign table.
  auto forwarded = Connect(dst % kGroups + 1);
  ASSERT_TRUE(late && forwarded);
  const std::string inPart = fmt::format("satisfies_hash_partition('lc'::regclass, 3, {}, g)", p);
  bool unwritten = false;
  svc_->WithJobSetup([&](Job& job) {
    job.WithTimings({std::chrono::milliseconds(100)}).WithStateHook([&](std::string_view s) -> core::Error {
      // Other states pass untouched; the late rows have to be committed while the job still waits
      // to catch up.
      if (s != kStateWaitInitialCatchup) return {};
      // Rows of the partition in several transactions, just before the block.
      EXPECT_EQ(kill(walwriter, SIGSTOP), 0);
      // Seven separate transactions cover ids 10000 to 10699, a hundred each. The first five run
      // on the source and the last two arrive from the third group; the filter keeps just the rows
      // that hash into the moved partition.
      for (int i = 0; i < 7; ++i)
        EXPECT_FALSE((i < 5 ? late : forwarded)
                         ->Exec(fmt::format("insert into lc select g, 'late' from generate_series({}::bigint, {}) g where {}",
                                            10000 + i * 100, 10099 + i * 100, inPart)));
      // A write position behind the insert position means that WAL is still in the buffers.
      // Without this the test could pass without ever meeting the situation it is about.
      auto v = late->Value("select pg_current_wal_lsn() < pg_current_wal_insert_lsn()");
      unwritten = v && *v == "t";
      return {};
    });
  });
  auto err = svc_->MovePartition(ctx_, "public", "lc", p, src, dst);
  svc_->WithJobSetup(nullptr);
  // Resumed before the checks, which write and read on the same server again.
  kill(walwriter, SIGCONT);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(unwritten) << "the late commits were written before the block";
  EXPECT_EQ(Partmap("lc")[p], dst);
  ExpectClean("lc", Layout(1, "lc"));
  // Rebuilds the expected content of the partition from the seed and late ranges. The bounds are
  // cast to bigint because satisfies_hash_partition wants values of the key column's type.
  const std::string want = fmt::format(
      "select count(*) || ' ' || md5(string_agg(g || ':' || v, ',' order by g)) from (select g, 'seed' v from "
      "generate_series(1::bigint, 1000) g where {0} union all select g, 'late' from generate_series(10000::bigint, 10699) g "
      "where {0}) t",
      inPart);
  EXPECT_EQ(PartitionSums("lc")[p], Value(1, want));
  EXPECT_EQ(SameEverywhere("select count(*) from lc"),
            Value(1, "select 1000 + count(*) from generate_series(10000::bigint, 10699) g where " + inPart));
}

// The destination stops applying before writes are blocked: the block is
// lifted once it has lasted its bound, and the move is made on a later try.
TEST_F(RebalanceServiceTest, ABlockWhoseLastRowsDoNotArriveIsLiftedAndTriedAgain) {
  Exec(1, "CREATE TABLE lb (id bigint PRIMARY KEY, v text) WITH (distributed_by = 'id', num_parts = 3)");
  Exec(1, "insert into lb select g, 'seed' from generate_series(1, 1000) g");
  const auto sums = PartitionSums("lb");
  const int p = 1;
  const int src = Partmap("lb")[p];
  const int dst = src % kGroups + 1;
  // Finds the subscription by query, as its name depends on the job number. It yields one name as
  // long as a single move is under way.
  const std::string sub = "(select string_agg(quote_ident(subname), ',') from pg_subscription)";
  int blocks = 0, retries = 0;
  std::string protectedAtRetry;
  svc_->WithJobSetup([&](Job& job) {
    JobTimings t;
    // Short times, so that the block runs into its bound and the second try follows soon after.
    t.poll = 100ms;
    t.catchUpWait = 1s;
    t.commitRetryPause = 200ms;
    job.WithTimings(t).WithStateHook([&](std::string_view s) -> core::Error {
      // Counts how often writes were blocked, by the job's entries into the state that follows the
      // block.
      if (s == kStateWaitFullSync) ++blocks;
      if (s == kStateWaitInitialCatchup && blocks == 0) {
        Exec(dst, "do $$ begin execute format('alter subscription %s disable', " + sub + "); end $$");
        // Disabling alone does not end the apply worker at once. The hook waits for it to be gone,
        // or it could still deliver the last rows and the first block would succeed.
        EXPECT_TRUE(Eventually([&] { return Value(dst, "select count(pid) from pg_stat_subscription") == "0"; }));
      }
      // Being back in this state after a block means that the job gave the block up. Just the
      // first return samples the trigger and enables the subscription; the counter is raised only
      // when both earlier conditions hold.
      if (s == kStateWaitInitialCatchup && blocks > 0 && ++retries == 1) {
        protectedAtRetry = Value(src, "select count(*) from pg_trigger where tgname = 'korvane_write_protection'");
        Exec(dst, "do $$ begin execute format('alter subscription %s enable', " + sub + "); end $$");
      }
      return {};
    });
  });
  auto err = svc_->MovePartition(ctx_, "public", "lb", p, src, dst);
  svc_->WithJobSetup(nullptr);
  ASSERT_FALSE(err) << err.Text();
  // One block that was given up and at least one that led to the commit.
  EXPECT_GE(blocks, 2);
  EXPECT_EQ(protectedAtRetry, "0") << "writes were still refused after the block was given up";
  EXPECT_EQ(Partmap("lb")[p], dst);
  ExpectClean("lb", Layout(1, "lb"));
  EXPECT_EQ(PartitionSums("lb"), sums);
}

TEST_F(RebalanceServiceTest, AFailureInEachStateIsUndone) {
  Exec(1, "CREATE TABLE fs (id bigint PRIMARY KEY, v text) WITH (distributed_by = 'id', num_parts = 6)");
  Exec(2, "insert into fs select g, md5(g::text) from generate_series(1, 3000) g");
  // Taken once before the loop: none of the moves succeeds, so sums and layout must be the same
  // after each state.
  const auto sums = PartitionSums("fs");
  const std::string layout = Layout(1, "fs");
  const std::vector<std::string> states = {kStateConnsEstablished, kStateWaitInitCopy, kStateWaitInitialCatchup,
                                           kStateWaitFullSync, kStateCommitting};
  int p = 0;
  for (const auto& state : states) {
    SCOPED_TRACE(state);
    const int src = Partmap("fs")[p];
    const int dst = src % kGroups + 1;
    // A sentinel can be recognised by identity even after the job has wrapped it in further text.
    const auto injected = core::Sentinel("injected failure");
    svc_->WithJobSetup([&](Job& job) {
      job.WithTimings({std::chrono::milliseconds(100)}).WithStateHook([&](std::string_view s) {
        // The job fails on entering the chosen state and passes through the ones before it, so
        // every round has more to undo than the last.
        return s == state ? injected : core::Error();
      });
    });
    auto err = svc_->MovePartition(ctx_, "public", "fs", p, src, dst);
    ASSERT_TRUE(err);
    EXPECT_TRUE(core::Is(err, injected)) << err.Text();
    // The job undid its own work: a commit that was not made leaves no
    // copy on the destination either.
    for (int id = 1; id <= kGroups; ++id) EXPECT_EQ(Leftovers(id), "") << id;
    svc_->WithJobSetup(nullptr);
    // With nothing left to remove, the service's own cleanup must still succeed and leave the
    // layout alone.
    ASSERT_FALSE(svc_->RebalanceCleanup(ctx_));
    ExpectClean("fs", layout);
    EXPECT_EQ(PartitionSums("fs"), sums);
    Exec(3, "update fs set v = v");  // writes go through again
    // The next state works on another partition, so a trace left by one round cannot be hidden by
    // the next.
    p = (p + 1) % 6;
  }
}

TEST_F(RebalanceServiceTest, ASourceKilledInEachStateLeavesNothingAfterTheCleanup) {
  Exec(1, "CREATE TABLE ks (id bigint PRIMARY KEY, v text) WITH (distributed_by = 'id', num_parts = 3)");
  Exec(2, "insert into ks select g, md5(g::text) from generate_series(1, 3000) g");
  const auto sums = PartitionSums("ks");
  const std::string layout = Layout(1, "ks");
  const std::vector<std::string> states = {kStateConnsEstablished, kStateWaitInitCopy, kStateWaitInitialCatchup,
                                           kStateWaitFullSync, kStateCommitting};
  int n = 0;
  for (const auto& state : states) {
    SCOPED_TRACE(state);
    // Five states over three partitions: the numbers run 0, 1, 2, 0, 1.
    const int p = n++ % 3;
    const int src = Partmap("ks")[p];
    const int dst = src % kGroups + 1;
    // Each round gets its own context, since a cancelled one cannot be used again.
    auto [jctx, cancel] = core::WithCancel(ctx_);
    std::thread canceller;
    svc_->WithJobSetup([&](Job& job) {
      job.WithTimings({std::chrono::milliseconds(100)}).WithStateHook([&](std::string_view s) -> core::Error {
        if (s != state) return {};
        // The source goes down inside the hook, so the job finds it gone right as it enters the
        // state.
        EXPECT_FALSE(Group(src).server->Stop());
        // A wait that only reads the destination would wait for the source
        // for ever: the user gives up.
        canceller = std::thread([c = cancel] {
          std::this_thread::sleep_for(3s);
          c();
        });
        return {};
      });
    });
    auto err = svc_->MovePartition(jctx, "public", "ks", p, src, dst);
    // The thread exists only if the state was reached. It must be joined before it goes out of
    // scope, as destroying a joinable thread ends the program.
    if (canceller.joinable()) canceller.join();
    cancel();
    EXPECT_TRUE(err);
    // The source has to be up again before the cleanup, which must remove what the move left
    // there.
    ASSERT_FALSE(Group(src).server->Start());
    svc_->WithJobSetup(nullptr);
    auto cerr = svc_->RebalanceCleanup(ctx_);
    ASSERT_FALSE(cerr) << cerr.Text();
    ExpectClean("ks", layout);
    EXPECT_EQ(PartitionSums("ks"), sums);
    Exec(1, "update ks set v = v");
  }
}

TEST_F(RebalanceServiceTest, RefusesBadMovesAndMasksTheSourcesPassword) {
  Exec(1, "CREATE TABLE bm (id bigint PRIMARY KEY, v text) WITH (distributed_by = 'id', num_parts = 3)");
  const std::string layout = Layout(1, "bm");
  // An unknown destination and one that is not ready.
  EXPECT_EQ(svc_->MovePartition(ctx_, "public", "bm", 0, Partmap("bm")[0], 9).Text(),
            "destination replication group 9 is not ready");
  auto groups = store_->GetRepGroups(ctx_);
  ASSERT_TRUE(groups);
  auto joining = *groups;
  // The change is made on a copy, so the groups as first read can be put back below.
  joining[3].Status = entities::cluster::RepGroupStatusAdding;
  ASSERT_FALSE(store_->PutRepGroups(ctx_, joining));
  EXPECT_EQ(svc_->MovePartition(ctx_, "public", "bm", 0, Partmap("bm")[0], 3).Text(),
            "destination replication group 3 is not ready");
  // A partition on a group that is not ready stops the even rebalance before any move.
  EXPECT_EQ(svc_->EvenRebalance(ctx_, true).Text(), "metadata is broken: partholder 3 is non-existing rgid");
  EXPECT_EQ(Layout(1, "bm"), layout);
  // Puts the ready status back before the rest of the test and the later ones need group 3.
  ASSERT_FALSE(store_->PutRepGroups(ctx_, *groups));

  // A subscription that cannot be made: its statement and the errors keep
  // the source's password masked.
  const int src = Partmap("bm")[0] == 2 ? 1 : Partmap("bm")[0];
  // The slot bears the name that job number 1 uses, so creating the subscription fails on a slot
  // that already exists.
  Exec(src, "select pg_create_logical_replication_slot('korvane_copy_1', 'pgoutput')");
  auto conns = store_->GetConnstrs(ctx_);
  ASSERT_TRUE(conns);
  // Unlike a planned task, this one carries real connection strings, which is how the password
  // gets into the job.
  Task task{TaskKind::Move, src, (*conns)[src], 2, (*conns)[2], "public", "bm", 0};
  auto rec = entities::entitytest::NewRecordingLogger();
  // Built and run without the service, so that its number is known to be 1 and everything it logs
  // lands in the recording logger.
  Job job(1, rec, pg::connect::NewConnector(rec), task);
  auto err = job.Exec(ctx_);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("sub creation failed"), std::string::npos) << err.Text();
  const std::string password = cluster_->SuperuserPassword();
  EXPECT_EQ(err.Text().find(password), std::string::npos) << err.Text();
  for (const auto& e : rec->Entries()) {
    EXPECT_EQ(e.message.find(password), std::string::npos) << e.message;
    // A password could hide in a structured field as well as in the message, so both are searched.
    for (const auto& f : e.fields) EXPECT_EQ(e.Field(f.key).find(password), std::string::npos) << f.key;
  }
  // Also removes the slot made by hand above, as the check for leftovers right after it demands.
  ASSERT_FALSE(svc_->RebalanceCleanup(ctx_));
  ExpectClean("bm", layout);
}

TEST_F(RebalanceServiceTest, LostConnectionsInAWaitAreMadeAgain) {
  Exec(1, "CREATE TABLE rc (id bigint PRIMARY KEY, v text) WITH (distributed_by = 'id', num_parts = 3)");
  Exec(1, "insert into rc select g, 'x' from generate_series(1, 2000) g");
  const auto sums = PartitionSums("rc");
  const int src = Partmap("rc")[0];
  const int dst = src % kGroups + 1;
  int terminated = 0;
  svc_->WithJobSetup([&](Job& job) {
    job.WithTimings({std::chrono::milliseconds(100)}).WithStateHook([&](std::string_view s) -> core::Error {
      // Both of the job's sessions end under it as each wait begins (the
      // sessions holding the extension lock stay).
      if (s != kStateWaitInitCopy && s != kStateWaitInitialCatchup) return {};
      for (int g : {src, dst})
        terminated += std::stoi(Value(g, "select count(*) from (select pg_terminate_backend(pid) from pg_stat_activity"
                                         " where application_name = 'korvane_management' and pid <> pg_backend_pid()"
                                         " and backend_type = 'client backend' and query not like '%pg_advisory_xact_lock%') t"));
      return {};
    });
  });
  auto err = svc_->MovePartition(ctx_, "public", "rc", 0, src, dst);
  ASSERT_FALSE(err) << err.Text();
  // Shows that sessions were really ended; without it the move could pass with its first
  // connections intact.
  EXPECT_GE(terminated, 3);
  EXPECT_EQ(Partmap("rc")[0], dst);
  ExpectClean("rc", Layout(1, "rc"));
  EXPECT_EQ(PartitionSums("rc"), sums);
}

TEST_F(RebalanceServiceTest, WaitsForTheExtensionLockAndEmptiesRemovedGroups) {
  Exec(1, "CREATE TABLE rm (id bigint PRIMARY KEY, v text) WITH (distributed_by = 'id', num_parts = 6)");
  Exec(1, "insert into rm select g, 'x' from generate_series(1, 3000) g");
  auto holder = Connect(2);
  ASSERT_TRUE(holder);
  // The lock belongs to the transaction, so it stays held until COMMIT on this session.
  ASSERT_FALSE(holder->Exec(std::string("BEGIN; SELECT pg_advisory_xact_lock(") + kLockKey + ")"));
  // A plain variable, read after the join and not before; done is atomic because it is read while
  // the thread runs.
  core::Error result;
  std::atomic<bool> done{false};
  std::thread run([&] {
    result = svc_->MoveDataFromRGs(ctx_, {3}, true);
    done = true;
  });
  // It waits for the lock on group 2 ...
  EXPECT_TRUE(Eventually([&] {
    // A waiting request appears in pg_locks as not granted, which tells a blocked call from one
    // that has not got that far yet.
    return Value(2, "select count(*) from pg_locks where locktype = 'advisory' and not granted") == "1";
  }));
  EXPECT_FALSE(done.load());
  // ... and goes on once it is given back.
  ASSERT_FALSE(holder->Exec("COMMIT"));
  run.join();
  ASSERT_FALSE(result) << result.Text();
  for (int g : Partmap("rm")) EXPECT_NE(g, 3);
  // Emptying the group must lose no row, seen from every group.
  EXPECT_EQ(SameEverywhere("select count(*) from rm"), "3000");
  ExpectClean("rm", Layout(1, "rm"));

  // A caller that gives up waiting gets the lock's error.
  ASSERT_FALSE(holder->Exec(std::string("BEGIN; SELECT pg_advisory_xact_lock(") + kLockKey + ")"));
  // The lock is held throughout, so the call can end only by its deadline.
  auto [tctx, cancel] = core::WithTimeout(ctx_, std::chrono::seconds(8));
  auto err = svc_->EvenRebalance(tctx, true);
  cancel();
  EXPECT_NE(err.Text().find("Failed to sync with broadcaster"), std::string::npos) << err.Text();
  ASSERT_FALSE(holder->Exec("COMMIT"));
}

TEST_F(RebalanceServiceTest, WorkersFollowTheReplicationSettingsOfTheFirstSource) {
  Exec(1, "CREATE TABLE ws (id bigint PRIMARY KEY, v text) WITH (distributed_by = 'id', num_parts = 6)");
  // Every partition on group 1 first.
  for (int p : {1, 2, 4, 5}) ASSERT_FALSE(svc_->MovePartition(ctx_, "public", "ws", p, Partmap("ws")[p], 1));
  // Kept so that the original value can be put back at the end.
  const std::string workers = Value(1, "show max_logical_replication_workers");
  // Smallest of the four settings 10: three jobs at once.
  for (int g = 1; g <= kGroups; ++g) {
    ASSERT_FALSE(Group(g).server->AppendSetting("max_logical_replication_workers", "10"));
    ASSERT_FALSE(Group(g).server->AppendSetting("max_worker_processes", "16"));
    // These settings take effect at server start, so appending them to the configuration is not
    // enough.
    ASSERT_FALSE(Group(g).server->Restart());
  }
  ASSERT_FALSE(svc_->EvenRebalance(ctx_, true));
  EXPECT_EQ(log_->MessagesWith("Guessing that rebalance() can use 3 workers").size(), 1u);
  std::map<int, int> counts;
  for (int g : Partmap("ws")) counts[g]++;
  EXPECT_EQ(counts, (std::map<int, int>{{1, 2}, {2, 2}, {3, 2}}));
  ExpectClean("ws", Layout(1, "ws"));
  // Smallest setting 2 on the source: no job runs.
  ASSERT_FALSE(Group(1).server->AppendSetting("max_logical_replication_workers", "2"));
  ASSERT_FALSE(Group(1).server->Restart());
  // Reading 2 from the source must stop the move before it creates anything, which the check for a
  // clean layout confirms.
  EXPECT_EQ(svc_->MovePartition(ctx_, "public", "ws", 0, 1, 2), ErrTooLowSettings);
  ExpectClean("ws", Layout(1, "ws"));
  // The later tests of the cluster move from group 1 again, with as many
  // workers as before.
  ASSERT_FALSE(Group(1).server->AppendSetting("max_logical_replication_workers", workers));
  ASSERT_FALSE(Group(1).server->Restart());
}

TEST_F(RebalanceServiceTest, TheFirstFailedJobEndsTheRun) {
  Exec(1, "CREATE TABLE ff (id bigint PRIMARY KEY, v text) WITH (distributed_by = 'id', num_parts = 6)");
  Exec(1, "insert into ff select g, 'x' from generate_series(1, 1200) g");
  for (int p : {1, 2, 4, 5}) ASSERT_FALSE(svc_->MovePartition(ctx_, "public", "ff", p, Partmap("ff")[p], 1));
  const auto sums = PartitionSums("ff");
  // The even rebalance plans four moves; the third fails.
  int jobs = 0;
  const auto injected = core::Sentinel("third job fails");
  svc_->WithJobSetup([&](Job& job) {
    // Each hook keeps its own job number by value; by reference, every hook would see the latest
    // count.
    const int n = ++jobs;
    job.WithStateHook([&, n](std::string_view s) { return n == 3 && s == kStateWaitInitCopy ? injected : core::Error(); });
  });
  // A starting count, so that exactly one new piece of advice can be demanded for this run.
  const size_t advice = log_->MessagesWith("rebalance failed; please run").size();
  auto err = svc_->EvenRebalance(ctx_, true);
  EXPECT_EQ(err, injected);
  // The fourth job is never set up, so the run stops at the failure instead of working through its
  // list.
  EXPECT_EQ(jobs, 3);
  int moved = 0;
  for (int g : Partmap("ff")) moved += g != 1;
  // The two moves finished before the failure stay in force; what was committed is not rolled
  // back.
  EXPECT_EQ(moved, 2);
  EXPECT_EQ(log_->MessagesWith("rebalance failed; please run").size(), advice + 1);
  svc_->WithJobSetup(nullptr);
  ExpectClean("ff", Layout(1, "ff"));
  EXPECT_EQ(SameEverywhere("select count(*) from ff"), "1200");
  // Sums are kept by partition number, so they match wherever a partition now lives.
  EXPECT_EQ(PartitionSums("ff"), sums);
}

TEST_F(RebalanceServiceTest, CopiesGlobalTablesIntoAGroup) {
  Exec(1, "CREATE TABLE gt (id int PRIMARY KEY, v text) WITH (global); CREATE TABLE \"Gt2\" (id int PRIMARY KEY) WITH (global)");
  Exec(1, "insert into gt select g, 'x' from generate_series(1, 1000) g; insert into \"Gt2\" values (1), (2)");
  // Group 3 lost its rows.
  Exec(3, "set korvane.broadcast_ddl = off; set session_replication_role = replica; truncate gt; truncate \"Gt2\"");
  ASSERT_EQ(Value(3, "select count(*) from gt"), "0");
  auto err = svc_->CopyGlobalTables(ctx_, 3, {{"public", "gt"}, {"public", "Gt2"}});
  ASSERT_FALSE(err) << err.Text();
  // The ids 1 to 1000 add up to 1000 * 1001 / 2 = 500500, so a wrong or repeated row shows even if
  // the count happens to match.
  EXPECT_EQ(SameEverywhere("select count(*) || ' ' || sum(id) from gt"), "1000 500500");
  EXPECT_EQ(SameEverywhere("select count(*) from \"Gt2\""), "2");
  // Writes on the group forward again, and nothing of the copy is left.
  Exec(3, "insert into gt values (5000, 'y')");
  // The new row must be seen on every group, not just on the one that took the insert.
  EXPECT_EQ(SameEverywhere("select count(*) from gt where id = 5000"), "1");
  for (int id = 1; id <= kGroups; ++id) EXPECT_EQ(Leftovers(id), "") << id;
}

}  // namespace
}  // namespace vvz::cluster::rebalance
