// One partition moved between two replication groups by the move job
// (logical replication, write block, commit), beside a plain
// "pg_dump --data-only | psql" copy of the same partition into the same
// destination on the same machine. Prints throughput (MB/s, rows/s) of
// both, their ratio, and the write stall of the final switch: the time
// writes to the partition are blocked (from the write block to the
// commit), and the longest gap a writer inserting into that partition
// through a third group saw between two acknowledged rows.
//
//   partition_move_bench [rows in the partition, default 2000000]
//
// Starts its own three-group cluster (etcd and PostgreSQL on loopback).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/adapter/etcd/connect.h"
#include "internal/cluster/rebalance/job.h"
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

struct Fixture : platformtest::KorvaneClusterTest {
  using KorvaneClusterTest::cluster_;
  using KorvaneClusterTest::setup_error_;
  void TestBody() override {}
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "partition_move_bench: %s\n", what.c_str());
  std::exit(1);
}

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

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 2000000;
  Fixture::SetUpTestSuite();
  if (!Fixture::setup_error_.empty()) Die(Fixture::setup_error_);
  auto ctx = core::Context::Background();
  const int src = 1, dst = 2, writerGroup = 3;

  // Partition 0 of bt lies on group 1; each partition gets about `rows` rows.
  Exec(1, "CREATE TABLE bt (id bigint PRIMARY KEY, v text, n int) WITH (distributed_by = 'id', num_parts = 3)");
  Exec(1, fmt::format("insert into bt_0 select g, md5(g::text) || md5((g * 7)::text), g % 1000"
                      " from generate_series(1, {} * 4) g where satisfies_hash_partition('bt'::regclass, 3, 0, g::bigint)"
                      " limit {}",
                      rows, rows));
  Exec(1, "vacuum analyze bt_0");
  const long partRows = std::stol(Value(src, "select count(*) from bt_0"));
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
  auto params = [&](int g) {
    auto p = Fixture::GroupParams(g);
    return pg::ConnStringWithoutCredentials(p);
  };
  const std::string bin(global::KorvaneBinPath());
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
  if (std::stol(Value(dst, "select count(*) from bt_0")) != partRows) Die("the dump copy lost rows");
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
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop = true;
  writer.join();
  if (merr) Die("move: " + merr.Text());
  const double moveSecs = Seconds(m1 - m0);
  const double blocked =
      Seconds(entered[cluster::rebalance::kStateComplete] - entered[cluster::rebalance::kStateWaitFullSync]) * 1000;
  double gap = 0;
  for (size_t i = 1; i < acks.size(); ++i) {
    if (acks[i] < entered[cluster::rebalance::kStateWaitInitialCatchup]) continue;
    gap = std::max(gap, Seconds(acks[i] - acks[i - 1]) * 1000);
  }
  if (Value(dst, "select count(*) from bt_0") != Value(writerGroup, "select count(*) from bt_0_fdw"))
    Die("the groups disagree after the move");

  std::printf("partition: %ld rows, %.1f MB (heap and indexes)\n", partRows, mb);
  std::printf("pg_dump | psql : %7.2f s  %7.1f MB/s  %9.0f rows/s\n", dumpSecs, mb / dumpSecs, partRows / dumpSecs);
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
