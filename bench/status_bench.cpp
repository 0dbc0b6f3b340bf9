// Wall time of one status report over 1, 4 and 8 replication groups of one
// test cluster (started here: 8 groups on loopback, the store listing the
// first n of them for each run). The groups are checked in parallel, so
// the report should take little longer with more groups; the ratios to the
// one-group run are printed at the end (target: 8 groups within 2x one).
//
// Every section runs but the daemons' (no daemon runs here, and each would
// only wait out its request time-out). The groups are not joined into one
// korvane database, so the dictionary check stops at its first phase.

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <libpq-fe.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include "internal/adapter/etcd/connect.h"
#include "internal/cluster/store.h"
#include "internal/logger/silent/silent.h"
#include "internal/pg/params/store.h"
#include "internal/global/global.h"
#include "internal/core/task_group.h"
#include "internal/status/collector.h"
#include "internal/testsupport/cluster/cluster.h"

using namespace vvz;

namespace {

constexpr int kGroups = 8;

std::unique_ptr<testsupport::cluster::Cluster> test_cluster;
cluster::ClusterStorePtr cluster_store;
entities::store::ClusterStoreConnInfo conn_info;
std::shared_ptr<pg::params::ParamStore> provider;
cluster::RepGroups all_groups;
cluster::TureenData full_layout;
std::map<int, double> mean_seconds;

void Die(const std::string& what, const core::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), err.Text().c_str());
  std::exit(1);
}

void StartCluster() {
  auto started = testsupport::cluster::Start(testsupport::cluster::NewOptions().WithGroups(kGroups).WithName("statusbench"));
  if (!started) Die("start test cluster", started.error());
  test_cluster = std::move(*started);
  conn_info.ClusterName = test_cluster->Name();
  conn_info.StoreConnInfo.Endpoints = test_cluster->StoreEndpoints().front();
  auto log = logger::silent::New();
  auto raw = adapter::etcd::NewStoreFromConnInfo(core::Context::Background(), conn_info, log);
  if (!raw) Die("open store", raw.error());
  auto cs = cluster::NewClusterStore(conn_info, log, *raw);
  if (!cs) Die("cluster store", cs.error());
  cluster_store = *cs;
  auto ctx = core::Context::Background();
  auto groups = cluster_store->GetRepGroups(ctx);
  if (!groups) Die("groups", groups.error());
  all_groups = *groups;
  auto layout = cluster_store->GetTureenData(ctx);
  if (!layout) Die("layout", layout.error());
  full_layout = *layout;
  auto p = pg::params::New({pg::params::WithFile(std::string(global::KorvanePgOptionsPath()))});
  if (!p) Die("option template", p.error());
  provider = *p;
}

// The store lists n groups, from the one at index first, and their layout
// entries only.
void ListGroups(int n, int first = 0) {
  auto ctx = core::Context::Background();
  cluster::RepGroups groups;
  int index = 0;
  for (const auto& [id, g] : all_groups) {
    if (static_cast<int>(groups.size()) == n) break;
    if (index++ >= first) groups[id] = g;
  }
  cluster::TureenData layout = full_layout;
  layout.Layout.clear();
  for (const auto& [host, node] : full_layout.Layout) {
    for (const auto& e : node.Keepers) {
      if (entities::cluster::RepGroupByName(groups, e.Id.RepGroup)) layout.Layout[host].Keepers.push_back(e);
    }
  }
  if (auto err = cluster_store->PutRepGroups(ctx, groups)) Die("put groups", err);
  if (auto err = cluster_store->PutTureenData(ctx, layout)) Die("put layout", err);
}

double Report(benchmark::State& state) {
  auto ctx = core::Context::Background();
  auto start = std::chrono::steady_clock::now();
  auto c = status::NewCollector(ctx, logger::silent::New(), status::StoreView(cluster_store), nullptr, &conn_info,
                                provider.get(), {status::MakeFilterOption(ctx, {}, {"rezaradi"})});
  if (!c) Die("collector", c.error());
  auto data = (*c)->Collect(ctx);
  if (!data) state.SkipWithError(data.error().Text().c_str());
  benchmark::DoNotOptimize(data);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_StatusReport(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  ListGroups(n);
  double total = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    total += Report(state);
    ++runs;
  }
  if (runs) mean_seconds[n] = total / static_cast<double>(runs);
  state.counters["groups"] = n;
}
BENCHMARK(BM_StatusReport)->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

// The peer: the eight groups reported one after another, each alone, as a
// report that checks one group at a time would take.
double serial_seconds = 0;
void BM_OneGroupAfterAnother(benchmark::State& state) {
  double total = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    double round = 0;
    for (int i = 0; i < kGroups; ++i) {
      ListGroups(1, i);
      state.ResumeTiming();
      round += Report(state);
      state.PauseTiming();
    }
    total += round;
    ++runs;
    state.ResumeTiming();
  }
  if (runs) serial_seconds = total / static_cast<double>(runs);
}
BENCHMARK(BM_OneGroupAfterAnother)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

// One section alone, to see where the time of a report goes.
void BM_Section(benchmark::State& state) {
  const auto& keys = status::SectionKeys();
  const std::string key = keys.at(static_cast<size_t>(state.range(0)));
  const int n = static_cast<int>(state.range(1));
  ListGroups(n);
  auto ctx = core::Context::Background();
  for (auto _ : state) {
    auto c = status::NewCollector(ctx, logger::silent::New(), status::StoreView(cluster_store), nullptr, &conn_info,
                                  provider.get(), {status::MakeFilterOption(ctx, {key}, {})});
    if (!c) Die("collector", c.error());
    auto data = (*c)->Collect(ctx);
    benchmark::DoNotOptimize(data);
  }
  state.SetLabel(key);
}
BENCHMARK(BM_Section)
    ->ArgsProduct({{0, 1, 3, 4, 5, 6, 7, 8}, {1, 8}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Opening one admin connection to each of n groups, all at once, against
// the same connections opened one after another: how much of the
// connection set-up runs in parallel here.
void BM_ConnectAtOnce(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool parallel = state.range(1) != 0;
  auto ctx = core::Context::Background();
  auto data = cluster_store->GetClusterData(ctx);
  if (!data) Die("cluster data", data.error());
  std::vector<cluster::RepGroup> groups;
  for (const auto& [id, g] : all_groups) {
    if (static_cast<int>(groups.size()) < n) groups.push_back(g);
  }
  auto one = [&](const cluster::RepGroup& g) -> core::Error {
    auto c = cluster_store->GetConnection(ctx, g, *data);
    if (!c) return c.error();
    (*c)->Close(ctx);
    return {};
  };
  for (auto _ : state) {
    if (parallel) {
      core::TaskGroup tg(ctx);
      for (const auto& g : groups) tg.Go([&, g](const core::Context&) { return one(g); });
      if (auto err = tg.Wait()) state.SkipWithError(err.Text().c_str());
    } else {
      for (const auto& g : groups) {
        if (auto err = one(g)) state.SkipWithError(err.Text().c_str());
      }
    }
  }
  state.SetLabel(parallel ? "at once" : "one after another");
}
BENCHMARK(BM_ConnectAtOnce)->Args({1, 1})->Args({8, 1})->Args({8, 0})->UseRealTime()->Unit(benchmark::kMillisecond);

// The same logins at once from n child processes (libpq alone in each):
// against the threads above, what one process's logins share.
void BM_ConnectFromProcesses(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto ctx = core::Context::Background();
  auto data = cluster_store->GetClusterData(ctx);
  if (!data) Die("cluster data", data.error());
  std::vector<std::string> connstrs;
  for (const auto& [id, g] : all_groups) {
    if (static_cast<int>(connstrs.size()) == n) break;
    auto c = cluster_store->GetConnstrWithPriority(ctx, g, *data);
    if (!c) Die("connstr", c.error());
    connstrs.push_back(c->first);
  }
  for (auto _ : state) {
    std::vector<pid_t> children;
    for (const auto& cs : connstrs) {
      pid_t pid = ::fork();
      if (pid == 0) {
        PGconn* conn = PQconnectdb(cs.c_str());
        int ok = PQstatus(conn) == CONNECTION_OK;
        PQfinish(conn);
        ::_exit(ok ? 0 : 1);
      }
      children.push_back(pid);
    }
    for (pid_t pid : children) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("a login failed");
    }
  }
}
BENCHMARK(BM_ConnectFromProcesses)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// The client's part of a SCRAM login as libpq does it: 4096 HMAC-SHA-256
// rounds, each initialised with EVP_sha256(), in n threads at once. With
// OpenSSL 3.0 each initialisation fetches the digest implementation by name
// under a lock of the library, so the threads of one process take turns:
// the serial part of opening many connections at once. The executables of
// the tree define HMAC_Init_ex themselves (internal/pg/connect/hmac_digest.cpp)
// and hand libcrypto a digest fetched once. Modes: 0 libcrypto's own
// HMAC_Init_ex with EVP_sha256() (libpq without our definition), 1 the
// digest fetched here once, 2 HMAC_Init_ex with EVP_sha256() as libpq
// calls it now (through our definition).
// (The deprecated HMAC calls are the ones libpq makes.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
using HmacInitFn = int (*)(HMAC_CTX*, const void*, int, const EVP_MD*, ENGINE*);
void DeriveSaltedPassword(HmacInitFn init, const EVP_MD* md) {
  unsigned char key[] = "password of the login", block[32] = {0}, out[32];
  unsigned int len = 0;
  HMAC_CTX* c = HMAC_CTX_new();
  for (int i = 0; i < 4096; ++i) {
    init(c, key, sizeof key, md ? md : EVP_sha256(), nullptr);
    HMAC_Update(c, block, sizeof block);
    HMAC_Final(c, out, &len);
  }
  HMAC_CTX_free(c);
  benchmark::DoNotOptimize(out);
}
void BM_ScramKeyDerivation(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int64_t mode = state.range(1);
  HmacInitFn library = reinterpret_cast<HmacInitFn>(dlsym(RTLD_NEXT, "HMAC_Init_ex"));
  HmacInitFn init = mode == 2 ? &HMAC_Init_ex : library;
  EVP_MD* md = mode == 1 ? EVP_MD_fetch(nullptr, "SHA256", nullptr) : nullptr;
  for (auto _ : state) {
    core::TaskGroup tg(core::Context::Background());
    for (int i = 0; i < n; ++i) {
      tg.Go([init, md](const core::Context&) -> core::Error {
        DeriveSaltedPassword(init, md);
        return {};
      });
    }
    (void)tg.Wait();
  }
  if (md) EVP_MD_free(md);
  state.SetLabel(mode == 0   ? "libcrypto's own, EVP_sha256 each round"
                 : mode == 1 ? "digest fetched once"
                             : "EVP_sha256 each round through our HMAC_Init_ex");
}
#pragma GCC diagnostic pop
BENCHMARK(BM_ScramKeyDerivation)
    ->Args({1, 0})
    ->Args({8, 0})
    ->Args({8, 1})
    ->Args({8, 2})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  StartCluster();  // from the main thread, which outlives it
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ListGroups(kGroups);
  if (mean_seconds.count(1)) {
    const double one = mean_seconds[1];
    for (const auto& [n, s] : mean_seconds) {
      std::printf("status report, %d group(s): %.1f ms, ratio to 1 group: %.2f\n", n, s * 1000, s / one);
    }
    if (serial_seconds > 0 && mean_seconds.count(kGroups)) {
      std::printf("8 groups one after another: %.1f ms; parallel report / one after another: %.2f\n",
                  serial_seconds * 1000, mean_seconds[kGroups] / serial_seconds);
    }
  }
  if (cluster_store) (void)cluster_store->Close();
  cluster_store.reset();
  test_cluster.reset();
  return 0;
}
