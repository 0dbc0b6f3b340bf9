// Transactions that write one row on each of two replication groups,
// committed atomically (every other group prepared, the decision made
// durable here, then committed everywhere) beside the one-phase commit of
// the same transactions (korvane.atomic_commit off): TPS of both and their
// ratio (target >= 0.7). Then transactions that write on one group only,
// which keep the one-phase commit, with the setting on and off (ratio
// target >= 0.98), for a row of this group and for a row of another.
//
//   atomic_commit_bench [seconds per run, default 30] [clients, default 8]
//
// Starts its own three-group cluster (etcd and PostgreSQL on loopback);
// every client holds one connection to group 1 and its own rows.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/format.h"
#include "platform/tests/korvane_cluster.h"

using namespace vvz;
using Clock = std::chrono::steady_clock;

namespace {

struct Fixture : platformtest::KorvaneClusterTest {
  using KorvaneClusterTest::setup_error_;
  void TestBody() override {}
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "atomic_commit_bench: %s\n", what.c_str());
  std::exit(1);
}

std::unique_ptr<platformtest::Session> Open(int group) {
  auto s = platformtest::Session::Open(Fixture::Group(group).server->ConnString());
  if (!s) Die(s.error().Text());
  return std::move(*s);
}

void Exec(int group, const std::string& sql) {
  if (auto err = Open(group)->Exec(sql)) Die(sql + ": " + err.Text());
}

// n keys of the table's partitions on the group.
std::vector<int> KeysOn(int group, int n) {
  auto rows = Open(1)->Query(fmt::format(
      "SELECT g FROM generate_series(1, 100000) g WHERE EXISTS (SELECT 1 FROM korvane.parts p"
      " WHERE p.rel = 'bt'::regclass AND p.rgid = {} AND satisfies_hash_partition('bt'::regclass, 6, p.pnum, g))"
      " ORDER BY g LIMIT {}",
      group, n));
  if (!rows) Die(rows.error().Text());
  std::vector<int> keys;
  for (const auto& r : *rows) keys.push_back(std::stoi(r[0].value_or("0")));
  return keys;
}

// Transactions per second of clients running the transaction of their own
// keys (local, remote) through group 1 for the time given.
double Run(int clients, int seconds, bool atomic, const std::vector<int>& local, const std::vector<int>& remote,
           const std::function<std::string(int, int)>& tx) {
  std::atomic<long> done{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      auto s = Open(1);
      if (s->Exec(fmt::format("SET korvane.atomic_commit = {}", atomic ? "on" : "off"))) failed = true;
      const std::string sql = tx(local[c], remote[c]);
      while (!failed && Clock::now() < end) {
        if (auto err = s->Exec(sql)) {
          std::fprintf(stderr, "%s\n", err.Text().c_str());
          failed = true;
        }
        ++done;
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failed) Die("a transaction failed");
  return static_cast<double>(done.load()) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 8;
  if (seconds <= 0 || clients <= 0) Die("usage: atomic_commit_bench [seconds] [clients]");
  Fixture::SetUpTestSuite();
  if (!Fixture::setup_error_.empty()) Die(Fixture::setup_error_);

  Exec(1, "CREATE TABLE bt (k int PRIMARY KEY, c int) WITH (distributed_by = 'k', num_parts = 6)");
  const auto local = KeysOn(1, clients);
  const auto remote = KeysOn(2, clients);
  std::string rows;
  for (int c = 0; c < clients; ++c) rows += fmt::format("{}({}, 0), ({}, 0)", c ? ", " : "", local[c], remote[c]);
  Exec(1, "INSERT INTO bt VALUES " + rows);

  auto both = [](int a, int b) {
    return fmt::format("BEGIN; UPDATE bt SET c = c + 1 WHERE k = {}; UPDATE bt SET c = c + 1 WHERE k = {}; COMMIT", a, b);
  };
  auto here = [](int a, int) { return fmt::format("UPDATE bt SET c = c + 1 WHERE k = {}", a); };
  auto there = [](int, int b) { return fmt::format("UPDATE bt SET c = c + 1 WHERE k = {}", b); };

  std::printf("%d clients, %d s per run, through group 1\n", clients, seconds);
  struct Pair {
    const char* name;
    std::function<std::string(int, int)> tx;
    double target;
  };
  for (const auto& p : std::vector<Pair>{{"two groups (one row each)", both, 0.7},
                                         {"this group only", here, 0.98},
                                         {"another group only", there, 0.98}}) {
    const double off = Run(clients, seconds, false, local, remote, p.tx);
    const double on = Run(clients, seconds, true, local, remote, p.tx);
    std::printf("%-28s atomic %9.1f TPS   one-phase %9.1f TPS   ratio %.3f (target >= %.2f)\n", p.name, on, off,
                on / off, p.target);
    std::fflush(stdout);
  }
  Fixture::TearDownTestSuite();
  return 0;
}
