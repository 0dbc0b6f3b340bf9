// Partition moves under load. First the write stall: on clusters of 2, 3
// and 4 replication groups, one writer per group inserts into every
// partition of a sharded table (each through its own group), and five
// partitions are moved one after another by the rebalance service. The
// stall of a move is the longest gap between two acknowledged writes to
// the moving partition while it moves; beside it stands the longest gap
// the same writers saw on that partition just before the move (the peer)
// and the longest gap on the other partitions during the move. Printed per
// group count: median and max of the five stalls, with the ratio to the
// peer. Target: max at most 1 s at every count. Each move's line gives
// its phases (writes blocked to the destination caught up, the commit),
// and the destination's log line of each commit the time of its steps.
//
// Then, on the 3-group cluster, one partition moved by the job beside a
// plain "pg_dump --data-only | psql" copy of it: throughput (MB/s, rows/s)
// of both, their ratio, and the write stall of that move's final switch.
//
//   partition_move_bench [rows in the copied partition, default 2000000]
//                        [rows per partition of the stall runs, default 20000;
//                         0 skips the stall runs]
//
// Starts its own clusters (etcd and PostgreSQL on loopback).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>
#include <map>

#include "internal/adapter/etcd/connect.h"
#include "internal/cluster/rebalance/job.h"
#include "internal/cluster/rebalance/service.h"
#include "internal/pg/broadcast/cluster_adapter.h"
#include "internal/cluster/store.h"
#include "internal/core/format.h"
#include "internal/exec/command.h"
#include "internal/global/global.h"
#include "internal/logger/silent/silent.h"
#include "internal/pg/connect/conn.h"
#include "internal/pg/connstr.h"
#include "platform/tests/korvane_cluster.h"

using namespace vvz;
using Clock = std::chrono::steady_clock;

namespace {

// The using declarations make these two members reachable from the free functions below, and
// TestBody is defined because the test framework declares it pure virtual.
struct Fixture : platformtest::KorvaneClusterTest {
  using KorvaneClusterTest::cluster_;
  using KorvaneClusterTest::setup_error_;
  void TestBody() override {}
};

// Being noreturn, it lets callers use a result right after the check. std::exit does not run the
// destructors of locals.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "partition_move_bench: %s\n", what.c_str());
  std::exit(1);
}

// Opens a session for this one query, so settings made in one call do not carry over to the next.
std::string Value(int group, const std::string& sql) {
  auto s = platformtest::Session::Open(Fixture::Group(group).server->ConnString());
  if (!s) Die(s.error().Text());
  auto v = (*s)->Value(sql);
  if (!v) Die(sql + ": " + v.error().Text());
  return *v;
}

void Exec(int group, const std::string& sql) {
  auto s = platformtest::Session::Open(Fixture::Group(group).server->ConnString());
  if (!s) Die(s.error().Text());
  if (auto err = (*s)->Exec(sql)) Die(sql + ": " + err.Text());
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::shared_ptr<cluster::ClusterStore> OpenStore(logger::LoggerPtr log) {
  entities::store::ClusterStoreConnInfo info;
  info.ClusterName = Fixture::cluster_->Name();
  info.StoreConnInfo.Endpoints = Fixture::cluster_->StoreEndpoints().front();
  auto raw = adapter::etcd::NewStoreFromConnInfo(core::Context::Background(), info, log);
  if (!raw) Die(raw.error().Text());
  auto store = cluster::NewClusterStore(info, log, *raw);
  if (!store) Die(store.error().Text());
  return *store;
}

// Acknowledged writes of all writers, per partition, in time order per writer.
struct Acks {
  // Guards both fields below, which the writer threads fill while the moves are being measured.
  std::mutex mu;
  std::map<int, std::vector<Clock::time_point>> byPart;
  long refused = 0;
};

// One writer per group, each holding one connection to its group and
// inserting into the partitions in turn, ids chosen to hash into each.
class Writers {
 public:
  // Picks the ids beforehand from 400,001 candidates, so a writer does no hashing of its own: with
  // 4 partitions each gets about 100,000. They start at 100000000 to stay clear of the loaded
  // rows, which count up from 1.
  Writers(int groups, int parts, Acks& acks) : acks_(acks) {
    auto s = platformtest::Session::Open(Fixture::Group(1).server->ConnString());
    if (!s) Die(s.error().Text());
    for (int p = 0; p < parts; ++p) {
      auto r = (*s)->Query(fmt::format("select g from generate_series(100000000, 100400000) g where "
                                       "satisfies_hash_partition('st'::regclass, {}, {}, g::bigint)",
                                       parts, p));
      if (!r) Die(r.error().Text());
      auto& ids = ids_[p];
      for (const auto& row : *r) ids.push_back(std::stol(*row[0]));
      next_[p] = 0;
    }
    // The threads start after both maps have all their keys. From here on the maps keep their
    // shape, and the writers can look partitions up without a lock.
    for (int g = 1; g <= groups; ++g) threads_.emplace_back([this, g, parts] { Run(g, parts); });
  }
  ~Writers() { Stop(); }
  // May be called twice, here by MeasureStalls and again by the destructor, since joined threads
  // are skipped. A writer sees the flag between two inserts, so the join can last as long as a
  // blocked statement.
  void Stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  void Run(int group, int parts) {
    auto s = platformtest::Session::Open(Fixture::Group(group).server->ConnString());
    if (!s) return;
    (void)(*s)->Exec("set lock_timeout = '30s'");
    // Each writer starts at a different partition. With 4 partitions writer 1 goes 1, 2, 3, 0 and
    // writer 2 goes 2, 3, 0, 1.
    for (size_t i = static_cast<size_t>(group); !stop_; ++i) {
      const int p = static_cast<int>(i % static_cast<size_t>(parts));
      const auto& ids = ids_.at(p);
      // The atomic increment hands an id to one writer alone, so two groups do not collide on the
      // primary key. A refused id is not tried again.
      const size_t n = next_[p]++;
      if (n >= ids.size()) break;
      auto err = (*s)->Exec(fmt::format("insert into st values ({}, 'w')", ids[n]));
      // Taken after the insert has returned, so a writer blocked by a move does not hold up the
      // others. The time is read under the lock, which keeps a partition's entries ascending
      // across writers too.
      std::lock_guard lock(acks_.mu);
      if (!err) acks_.byPart[p].push_back(Clock::now());
      else ++acks_.refused;
    }
  }
  Acks& acks_;
  std::map<int, std::vector<long>> ids_;
  std::map<int, std::atomic<size_t>> next_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The longest gap between acknowledgements of partition p within [from, to].
double LongestGap(Acks& acks, int p, Clock::time_point from, Clock::time_point to) {
  std::lock_guard lock(acks.mu);
  // Works on a copy. A partition without acknowledgements gives an empty list, and the result is
  // then the whole window.
  auto v = acks.byPart[p];
  std::sort(v.begin(), v.end());
  double gap = 0;
  // The window's edges count as acknowledgements, so a stall that is cut off by either edge still
  // shows. For a window of 0 to 1.0 s with writes at 0.2 and 0.9 the gaps are 0.2, 0.7 and 0.1,
  // and the result is 0.7.
  Clock::time_point prev = from;
  for (auto t : v) {
    if (t < from) continue;
    if (t > to) break;
    gap = std::max(gap, Seconds(t - prev));
    prev = t;
  }
  return std::max(gap, Seconds(to - prev));
}

struct StallRun {
  int groups = 0;
  // In seconds, one entry per move, with the same index for the same move in all three.
  std::vector<double> stalls, peers, others;
};

// Runs one cluster from start to teardown: load the table, start the writers, make five moves,
// print the servers' log lines, stop the writers. The writers keep inserting through all five
// moves, so each move's peer window has the same kind of load as the move itself.
StallRun MeasureStalls(int groups, long rowsPerPart) {
  Fixture::SetUpCluster(groups);
  if (!Fixture::setup_error_.empty()) Die(Fixture::setup_error_);
  auto ctx = core::Context::Background();
  const int parts = 2 * groups;
  Exec(1, fmt::format("CREATE TABLE st (id bigint PRIMARY KEY, v text) WITH (distributed_by = 'id', num_parts = {})",
                      parts));
  // The hash spreads the ids, so a partition gets about rowsPerPart rows: 3 groups and 20000 give
  // 120000 rows over 6 partitions.
  Exec(1, fmt::format("insert into st select g, md5(g::text) from generate_series(1, {}) g", rowsPerPart * parts));
  auto silent = logger::silent::New();
  auto store = OpenStore(silent);
  auto builder = std::make_shared<pg::broadcast::BaseBuilder>();
  builder->Cluster = pg::broadcast::NewClusterStoreAdapter(store);
  builder->Logger = silent;
  auto svc = cluster::rebalance::NewService(cluster::rebalance::StoreCluster(store), builder, {});
  if (!svc) Die(svc.error().Text());
  std::mutex phaseMu;
  std::map<std::string, Clock::time_point> entered;
  (*svc)->WithJobSetup([&](cluster::rebalance::Job& job) {
    // Notes when a state is entered. The next move overwrites the times, so they have to be
    // printed before it starts. The empty core::Error reports no failure.
    job.WithStateHook([&](std::string_view state) {
      std::lock_guard lock(phaseMu);
      entered[std::string(state)] = Clock::now();
      return core::Error();
    });
  });

  Acks acks;
  // Declared after acks, which it refers to, so it is destroyed first and its threads are joined
  // while acks still exists.
  Writers writers(groups, parts, acks);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  StallRun run{groups, {}, {}, {}};
  for (int m = 0; m < 5; ++m) {
    // With 2 groups there are 4 partitions, so the fifth move takes partition 0 a second time;
    // with 3 or 4 groups the five are distinct.
    const int p = m % parts;
    // Asked anew before each move, because an earlier move may have changed the partition's group.
    const int src = std::stoi(Value(1, fmt::format("select rgid from korvane.parts where rel = 'st'::regclass and pnum = {}", p)));
    // The next group in a ring, which differs from the source with two or more groups: of 3, group
    // 1 goes to 2, 2 to 3 and 3 to 1.
    const int dst = src % groups + 1;
    const auto before = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto t0 = Clock::now();
    if (auto err = (*svc)->MovePartition(ctx, "public", "st", p, src, dst)) Die("move: " + err.Text());
    // Leaves time for writes after the switch to be acknowledged, so the stall ends inside the
    // window at a write and not at its edge.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto t1 = Clock::now();
    run.stalls.push_back(LongestGap(acks, p, t0, t1));
    run.peers.push_back(LongestGap(acks, p, before, t0));
    double other = 0;
    for (int q = 0; q < parts; ++q)
      if (q != p) other = std::max(other, LongestGap(acks, q, t0, t1));
    run.others.push_back(other);
    {
      std::lock_guard lock(phaseMu);
      namespace rb = cluster::rebalance;
      std::printf("  move %d (p%d %d->%d): stall %.0f ms; blocked to caught up %.0f ms, commit %.0f ms\n", m, p, src,
                  dst, run.stalls.back() * 1000,
                  Seconds(entered[rb::kStateCommitting] - entered[rb::kStateWaitFullSync]) * 1000,
                  Seconds(entered[rb::kStateComplete] - entered[rb::kStateCommitting]) * 1000);
      std::fflush(stdout);
    }
  }
  for (int g = 1; g <= groups; ++g) {
    const std::string log = Fixture::Group(g).server->LogText();
    size_t at = 0;
    // Prints each match up to its line end. If the last line has no newline, end is npos: substr
    // takes the rest, and the next find starts past the text and ends the loop.
    while ((at = log.find("move of partition", at)) != std::string::npos) {
      const size_t end = log.find('\n', at);
      std::printf("  group %d: %s\n", g, log.substr(at, end - at).c_str());
      at = end;
    }
  }
  // Comes before the count, so the totals below are final, and before the teardown, so no writer
  // is left talking to a stopped server.
  writers.Stop();
  {
    std::lock_guard lock(acks.mu);
    size_t n = 0;
    for (const auto& [p, v] : acks.byPart) n += v.size();
    std::printf("%d groups: %zu writes acknowledged, %ld refused\n", groups, n, acks.refused);
    std::fflush(stdout);
  }
  (void)store->Close();
  Fixture::TearDownTestSuite();
  return run;
}

// Sorts its own copy, so the caller's order per move stays. Of five values it takes the third; of
// an even number, the upper of the middle two.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double Max(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 2000000;
  // With 0 no stall run is made, runs stays empty and the table below is left out.
  const long stallRows = argc > 2 ? std::atol(argv[2]) : 20000;
  std::vector<StallRun> runs;
  if (stallRows > 0)
    for (int groups : {2, 3, 4}) runs.push_back(MeasureStalls(groups, stallRows));
  if (!runs.empty()) {
  std::printf("write stall of 5 moves under a writer per group on every partition (%ld rows per partition):\n",
              stallRows);
  std::printf("groups  stall median  stall max  peer max (no move)  max/peer  other partitions max  target max <= 1 s\n");
  for (const auto& r : runs)
    std::printf("%6d  %10.0f ms  %6.0f ms  %15.0f ms  %7.1fx  %17.0f ms  %s\n", r.groups, Median(r.stalls) * 1000,
                Max(r.stalls) * 1000, Max(r.peers) * 1000, Max(r.stalls) / std::max(Max(r.peers), 1e-3),
                Max(r.others) * 1000, Max(r.stalls) <= 1.0 ? "met" : "MISSED");
  std::fflush(stdout);
  }

  Fixture::SetUpTestSuite();
  if (!Fixture::setup_error_.empty()) Die(Fixture::setup_error_);
  auto ctx = core::Context::Background();
  // The writer sits on a third group, so its inserts reach the partition remotely both before and
  // after the switch.
  const int src = 1, dst = 2, writerGroup = 3;

  // Partition 0 of bt lies on group 1; each partition gets about `rows` rows.
  Exec(1, "CREATE TABLE bt (id bigint PRIMARY KEY, v text, n int) WITH (distributed_by = 'id', num_parts = 3)");
  // Fills bt_0 directly. About a third of the candidates hash into partition 0, so four times as
  // many are generated and the limit cuts the surplus: for 2,000,000 rows, 8,000,000 candidates
  // give about 2,670,000 matches.
  Exec(1, fmt::format("insert into bt_0 select g, md5(g::text) || md5((g * 7)::text), g % 1000"
                      " from generate_series(1, {} * 4) g where satisfies_hash_partition('bt'::regclass, 3, 0, g::bigint)"
                      " limit {}",
                      rows, rows));
  // Done before either copy is timed, so the dump, which reads the table first, does not also pay
  // for the first visit to freshly written rows.
  Exec(1, "vacuum analyze bt_0");
  const long partRows = std::stol(Value(src, "select count(*) from bt_0"));
  // Bytes to units of 1024 * 1024. Both throughputs divide this same size, so their ratio is that
  // of the times alone.
  const double mb = std::stod(Value(src, "select pg_total_relation_size('bt_0')")) / (1024.0 * 1024.0);

  // The store, for the groups' connection strings.
  entities::store::ClusterStoreConnInfo info;
  info.ClusterName = Fixture::cluster_->Name();
  info.StoreConnInfo.Endpoints = Fixture::cluster_->StoreEndpoints().front();
  auto silent = logger::silent::New();
  auto raw = adapter::etcd::NewStoreFromConnInfo(ctx, info, silent);
  if (!raw) Die(raw.error().Text());
  auto store = cluster::NewClusterStore(info, silent, *raw);
  if (!store) Die(store.error().Text());
  auto connstrs = (*store)->GetConnstrs(ctx);
  if (!connstrs) Die(connstrs.error().Text());

  // ---- pg_dump | psql into the destination's empty copy ----
  Exec(dst, "select korvane.part_create('bt'::regclass, 0, 2)");
  // Leaves the credentials out of the command line, where other processes could read them; the
  // password goes in through PGPASSWORD.
  auto params = [&](int g) {
    auto p = Fixture::GroupParams(g);
    return pg::ConnStringWithoutCredentials(p);
  };
  const std::string bin(global::KorvaneBinPath());
  // The data alone is dumped because the destination's table already exists. ON_ERROR_STOP makes
  // psql fail at the first bad statement instead of carrying on.
  const std::string line = fmt::format(
      "{}/pg_dump --data-only -t public.bt_0 '{}' | {}/psql -q -X -v ON_ERROR_STOP=1 '{}' > /dev/null", bin,
      params(src), bin, params(dst));
  auto cmd = exec::NewFactory()->NewCommand(ctx, "/bin/sh", {"-c", line});
  if (!cmd) Die(cmd.error().Text());
  (*cmd)->WithEnvs({"PGPASSWORD=" + Fixture::cluster_->SuperuserPassword()});
  const auto d0 = Clock::now();
  auto [out, derr] = (*cmd)->CombinedOutput();
  const double dumpSecs = Seconds(Clock::now() - d0);
  if (derr) Die("pg_dump | psql: " + derr.Text() + " " + out);
  // A shell pipe returns the status of its last command, psql, so a pg_dump that broke off could
  // pass the check above. The row count catches that.
  if (std::stol(Value(dst, "select count(*) from bt_0")) != partRows) Die("the dump copy lost rows");
  // Removes the dump's copy, so that the move has to bring over the rows itself.
  Exec(dst, "select korvane.part_drop('bt'::regclass, 0, 2)");

  // ---- the move, under a writer into the same partition ----
  std::vector<long> ids;
  {
    auto s = platformtest::Session::Open(Fixture::Group(writerGroup).server->ConnString());
    if (!s) Die(s.error().Text());
    auto r = (*s)->Query(
        "select g from generate_series(100000000, 100400000) g where satisfies_hash_partition('bt'::regclass, 3, 0, g::bigint)");
    if (!r) Die(r.error().Text());
    for (const auto& row : *r) ids.push_back(std::stol(*row[0]));
  }
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<Clock::time_point> acks;
  long refused = 0;
  std::thread writer([&] {
    auto s = platformtest::Session::Open(Fixture::Group(writerGroup).server->ConnString());
    if (!s) return;
    (void)(*s)->Exec("set lock_timeout = '30s'");
    for (size_t i = 0; i < ids.size() && !stop; ++i) {
      auto err = (*s)->Exec(fmt::format("insert into bt values ({}, 'w', 0)", ids[i]));
      std::lock_guard lock(mu);
      if (!err) acks.push_back(Clock::now());
      else ++refused;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // The job is run directly here, without the rebalance service, so its time and states belong to
  // this one move.
  cluster::rebalance::Task task{cluster::rebalance::TaskKind::Move, src, (*connstrs)[src], dst, (*connstrs)[dst],
                                "public", "bt", 0};
  cluster::rebalance::Job job(1, silent, pg::connect::NewConnector(silent), task);
  std::map<std::string, Clock::time_point> entered;
  job.WithStateHook([&](std::string_view s) {
    entered[std::string(s)] = Clock::now();
    return core::Error();
  });
  const auto m0 = Clock::now();
  auto merr = job.Exec(ctx);
  const auto m1 = Clock::now();
  // Lets writes after the switch come in, since the gap below is measured between two
  // acknowledgements and needs one on the far side.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop = true;
  // Joined before the error is looked at, so Die does not exit with the writer still running. From
  // here acks and refused can be read without the lock.
  writer.join();
  if (merr) Die("move: " + merr.Text());
  const double moveSecs = Seconds(m1 - m0);
  // Spans waiting for the last rows and the commit, so it is the sum of the two figures printed
  // for them: 40 ms and 25 ms give 65 ms.
  const double blocked =
      Seconds(entered[cluster::rebalance::kStateComplete] - entered[cluster::rebalance::kStateWaitFullSync]) * 1000;
  double gap = 0;
  for (size_t i = 1; i < acks.size(); ++i) {
    // Skips gaps that ended during the initial copy. One that began before this state and ended
    // after it counts in full. With fewer than two acknowledgements the gap stays 0.
    if (acks[i] < entered[cluster::rebalance::kStateWaitInitialCatchup]) continue;
    gap = std::max(gap, Seconds(acks[i] - acks[i - 1]) * 1000);
  }
  {
    auto w = platformtest::Session::Open(Fixture::Group(writerGroup).server->ConnString());
    if (!w) Die(w.error().Text());
    // Counts through the writer group's foreign table and compares with the destination's own
    // count. The writer has stopped, so both should see the same rows; a difference means that
    // group still reads another copy.
    auto through = (*w)->Query("select count(*) from bt_0_fdw");
    if (!through) {
      const std::string log = Fixture::Group(writerGroup).server->LogText();
      Die("select count(*) from bt_0_fdw on the writer's group: " + through.error().Text() + "\nits server log ends:\n" +
          log.substr(log.size() > 6000 ? log.size() - 6000 : 0));
    }
    if (Value(dst, "select count(*) from bt_0") != *(*through)[0][0]) Die("the groups disagree after the move");
  }

  std::printf("partition: %ld rows, %.1f MB (heap and indexes)\n", partRows, mb);
  std::printf("pg_dump | psql : %7.2f s  %7.1f MB/s  %9.0f rows/s\n", dumpSecs, mb / dumpSecs, partRows / dumpSecs);
  // The factor is dump time over move time, so above 1 the move is faster: 10 s against 8 s prints
  // 1.25x.
  std::printf("partition move : %7.2f s  %7.1f MB/s  %9.0f rows/s  (%.2fx the dump copy)\n", moveSecs, mb / moveSecs,
              partRows / moveSecs, dumpSecs / moveSecs);
  std::printf("  initial copy %.2f s, catch-up %.2f s\n",
              Seconds(entered[cluster::rebalance::kStateWaitInitialCatchup] - entered[cluster::rebalance::kStateWaitInitCopy]),
              Seconds(entered[cluster::rebalance::kStateWaitFullSync] - entered[cluster::rebalance::kStateWaitInitialCatchup]));
  std::printf("  wait for the last rows %.0f ms, commit %.0f ms\n",
              Seconds(entered[cluster::rebalance::kStateCommitting] - entered[cluster::rebalance::kStateWaitFullSync]) * 1000,
              Seconds(entered[cluster::rebalance::kStateComplete] - entered[cluster::rebalance::kStateCommitting]) * 1000);
  std::printf("final switch   : writes blocked %.0f ms; longest gap between acknowledged writes %.0f ms"
              " (%zu acknowledged, %ld refused while blocked)\n",
              blocked, gap, acks.size(), refused);
  Fixture::TearDownTestSuite();
  return 0;
}
