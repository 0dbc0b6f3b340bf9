// The node daemon's HTTP side on loopback: the "/master" probe as a load
// balancer's health check calls it (one kept-alive connection), beside the
// bare server frame answering 200 with no routing or middleware (its
// peer), and "/cluster/status" over 1 and 4 replication groups of a test
// cluster. Prints p50/p99 latencies, the probe's throughput and the ratios
// (target: "/master" p99 under 1 ms).

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "internal/adapter/etcd/connect.h"
#include "internal/cluster/store.h"
#include "internal/logger/silent/silent.h"
#include "internal/port/http/server.h"
#include "internal/port/http/test_client.h"
#include "internal/rezaradi/httpapi/server.h"
#include "internal/testsupport/cluster/cluster.h"

using namespace vvz;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kKey(64, 'b');

// One ring, built on the first call, serves both the token maker and the validator, so tokens made
// here carry a key the server knows.
std::shared_ptr<const token::KeyRing> Keys() {
  static auto keys = std::make_shared<const token::KeyRing>(std::vector<std::string>{kKey});
  return keys;
}

void Die(const std::string& what, const core::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), err.Text().c_str());
  std::exit(1);
}

// The store stays null for the "/master" probe and is set for "/cluster/status".
class View final : public rezaradi::httpapi::NodeView {
 public:
  std::string ClusterUUID() const override { return ""; }
  std::string BootUUID() const override { return "bench"; }
  cluster::ClusterStorePtr ClusterStore() const override { return cs; }
  cluster::ClusterStorePtr cs;
};

struct Figures {
  double p50_us = 0, p99_us = 0, per_second = 0;
};
// The library may call a benchmark function several times to find its iteration count. Each call
// overwrites its entry, so the figures of the last call remain.
std::map<std::string, Figures> figures;

// Sorts the caller's samples in place. Of 200 samples p50 is the one at index 100 and p99 the one
// at 198; below 100 samples p99 is the largest. Without samples all figures stay 0.
Figures Measure(std::vector<double>& us, double seconds) {
  std::sort(us.begin(), us.end());
  Figures f;
  if (us.empty()) return f;
  f.p50_us = us[us.size() / 2];
  f.p99_us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  f.per_second = static_cast<double>(us.size()) / seconds;
  return f;
}

void Probe(benchmark::State& state, int port, const std::string& path, const std::string& name, int want) {
  httplib::Client cli("127.0.0.1", port);
  // One connection serves the whole loop, so the cost of connecting falls on the first sample and
  // not on each.
  cli.set_keep_alive(true);
  std::vector<double> us;
  auto begin = Clock::now();
  for (auto _ : state) {
    // Each request is timed separately because the library reports averages, from which no
    // percentile can be taken.
    auto t0 = Clock::now();
    auto res = cli.Get(path);
    auto t1 = Clock::now();
    if (!res || res->status != want) {
      state.SkipWithError("unexpected answer");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  figures[name] = Measure(us, seconds);
  state.counters["p99_us"] = figures[name].p99_us;
}

void BM_MasterProbe(benchmark::State& state) {
  auto states = std::make_shared<keeper::KeeperStates>();
  // The keeper for s1 is the leader, which is what the probed path asks for with shard=s1, so 200
  // is expected.
  states->Set("keeper-1", {.State = "LEADER_RW", .Shard = "s1"});
  states->Set("keeper-2", {.State = "FOLLOWER", .Shard = "s2"});
  rezaradi::httpapi::Deps d;
  d.clusterName = "bench";
  d.state = std::make_shared<View>();
  d.keeperStates = states;
  d.log = logger::silent::New();
  // The meter is part of the measured cost here; the bare frame has none.
  auto meter = metrics::New({metrics::WithServiceName("rezaradi"), metrics::WithPrometheus()});
  if (meter) d.meter = *meter;
  rezaradi::httpapi::ManagerHTTP mgr(d);
  int port = port::http::testing::FreePort();
  if (auto err = mgr.Reconfigure(core::Context::Background(), entities::cluster::HTTP{.Port = port, .PortMetrics = port}))
    Die("listen", err);
  // Waits for the port, so the first timed request does not meet a refused connection.
  if (!port::http::testing::WaitListening(port)) Die("listen", core::New("server did not start"));
  Probe(state, port, "/rezaradi/v1/master?shard=s1", "master", 200);
  mgr.Stop();
}
// The server works on other threads, so wall time and not this thread's CPU time has to drive the
// iteration count.
BENCHMARK(BM_MasterProbe)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3);

void BM_BareFrame(benchmark::State& state) {
  int port = port::http::testing::FreePort();
  auto srv = port::http::New("", port, [](port::http::ResponseWriter& w, port::http::Request&) { w.WriteHeader(200); },
                             {port::http::WithLogger(logger::silent::New())});
  if (!srv) Die("frame", srv.error());
  port::http::testing::Running run(std::move(*srv));
  if (!port::http::testing::WaitListening(port)) Die("listen", core::New("server did not start"));
  // Asks for the same path as the "/master" probe, so both servers parse an equal request; this
  // handler ignores it.
  Probe(state, port, "/rezaradi/v1/master?shard=s1", "frame", 200);
  run.Stop();
}
BENCHMARK(BM_BareFrame)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3);

// ---- "/cluster/status" ----

constexpr int kGroups = 4;
// Started by the first "/cluster/status" run and shared by later ones, so a filter without that
// benchmark starts no cluster.
std::unique_ptr<testsupport::cluster::Cluster> test_cluster;
cluster::ClusterStorePtr cluster_store;
// These two keep the full state as first read. ListGroups cuts from them and not from the store,
// so a run with 4 groups can follow one with 1.
cluster::RepGroups all_groups;
cluster::TureenData full_layout;

void StartCluster() {
  auto started =
      testsupport::cluster::Start(testsupport::cluster::NewOptions().WithGroups(kGroups).WithName("httpbench"));
  if (!started) Die("start test cluster", started.error());
  test_cluster = std::move(*started);
  entities::store::ClusterStoreConnInfo info;
  info.ClusterName = test_cluster->Name();
  info.StoreConnInfo.Endpoints = test_cluster->StoreEndpoints().front();
  auto log = logger::silent::New();
  auto raw = adapter::etcd::NewStoreFromConnInfo(core::Context::Background(), info, log);
  if (!raw) Die("open store", raw.error());
  auto cs = cluster::NewClusterStore(info, log, *raw);
  if (!cs) Die("cluster store", cs.error());
  cluster_store = *cs;
  auto groups = cluster_store->GetRepGroups(core::Context::Background());
  if (!groups) Die("groups", groups.error());
  all_groups = *groups;
  auto layout = cluster_store->GetTureenData(core::Context::Background());
  if (!layout) Die("layout", layout.error());
  full_layout = *layout;
}

// Rewrites what the store lists and leaves the servers running. It takes the first n groups in map
// order, or all if there are fewer.
void ListGroups(int n) {
  auto ctx = core::Context::Background();
  cluster::RepGroups groups;
  for (const auto& [id, g] : all_groups) {
    if (static_cast<int>(groups.size()) == n) break;
    groups[id] = g;
  }
  cluster::TureenData layout = full_layout;
  // Refilled with the keepers of the chosen groups. A host enters the layout with its first such
  // keeper, so hosts without one are absent.
  layout.Layout.clear();
  for (const auto& [host, node] : full_layout.Layout)
    for (const auto& e : node.Keepers)
      if (entities::cluster::RepGroupByName(groups, e.Id.RepGroup)) layout.Layout[host].Keepers.push_back(e);
  if (auto err = cluster_store->PutRepGroups(ctx, groups)) Die("put groups", err);
  if (auto err = cluster_store->PutTureenData(ctx, layout)) Die("put layout", err);
}

void BM_ClusterStatus(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  if (!test_cluster) StartCluster();
  ListGroups(n);
  auto view = std::make_shared<View>();
  view->cs = cluster_store;
  rezaradi::httpapi::Deps d;
  d.clusterName = test_cluster->Name();
  d.state = view;
  d.keeperStates = std::make_shared<keeper::KeeperStates>();
  auto conn = std::make_shared<entities::store::ClusterStoreConnInfo>();
  conn->ClusterName = test_cluster->Name();
  conn->StoreConnInfo.Endpoints = test_cluster->StoreEndpoints().front();
  d.storeConn = conn;
  d.log = logger::silent::New();
  // Tokens without an expiry are refused, so the one made below is given a life of 600 seconds.
  d.validator = token::NewValidator().WithKeys(Keys()).RequireExpiry();
  rezaradi::httpapi::ManagerHTTP mgr(d);
  int port = port::http::testing::FreePort();
  if (auto err = mgr.Reconfigure(core::Context::Background(), entities::cluster::HTTP{.Port = port, .PortMetrics = port}))
    Die("listen", err);
  if (!port::http::testing::WaitListening(port)) Die("listen", core::New("server did not start"));
  auto tok = token::NewMaker(core::Second * 600).WithKeys(Keys()).CreateToken(core::Context::Background());
  if (!tok) Die("token", tok.error());
  // Keep-alive is not turned on, so unlike in Probe each sample includes a new connection.
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(30, 0);
  httplib::Headers h{{"Authorization", "Bearer " + *tok}};
  std::vector<double> us;
  auto begin = Clock::now();
  for (auto _ : state) {
    auto t0 = Clock::now();
    // No daemon answers here: its section would only wait out its time-out.
    auto res = cli.Get("/rezaradi/v1/cluster/status?exclude=rezaradi", h);
    auto t1 = Clock::now();
    if (!res || res->status != 200) {
      state.SkipWithError(res ? ("status " + std::to_string(res->status) + ": " + res->body).c_str() : "no answer");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  // The group count is part of the key, so the runs for 1 and 4 stay apart for the ratio in main.
  figures["status/" + std::to_string(n)] = Measure(us, std::chrono::duration<double>(Clock::now() - begin).count());
  mgr.Stop();
}
BENCHMARK(BM_ClusterStatus)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

// Written out in place of BENCHMARK_MAIN because the ratios need the results of several
// benchmarks.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& [name, f] : figures)
    std::printf("%-10s p50 %9.1f us  p99 %9.1f us  %9.0f req/s\n", name.c_str(), f.p50_us, f.p99_us, f.per_second);
  // A filter may have left out one of the two. Checking with contains first also keeps operator[]
  // from adding empty entries.
  if (figures.contains("master") && figures.contains("frame") && figures["frame"].p99_us > 0)
    std::printf("/master p99 / bare frame p99: %.2f (target: /master p99 under 1000 us)\n",
                figures["master"].p99_us / figures["frame"].p99_us);
  if (figures.contains("status/1") && figures.contains("status/4") && figures["status/1"].p50_us > 0)
    std::printf("/cluster/status p50, 4 groups / 1 group: %.2f\n",
                figures["status/4"].p50_us / figures["status/1"].p50_us);
  // Releases the cluster while main is still running, not during static destruction; without a
  // cluster it does nothing.
  test_cluster.reset();
  return 0;
}
