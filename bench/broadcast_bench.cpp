// Broadcast latency of a trivial statement over 1, 3 and 8 replication
// groups of one test cluster (started here, 8 groups on loopback). The
// broadcaster runs the statement on every group at once, so its time
// should grow little with the number of groups; the serial run beside it
// does the same round on one connection after another for comparison.
// The two-phase commit of an empty transaction shows the cost of
// prepare, coordinator and commit prepared over the same groups. Plain
// libpq, one thread waiting on every connection at once, is the floor of
// the query's time on this host; its "send_us" (the time to hand the
// statement to every connection, before any reply is read) and "server_us"
// (one backend's time on a CPU per statement) show what bounds that floor.

#include <benchmark/benchmark.h>

#include <libpq-fe.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/adapter/etcd/connect.h"
#include "internal/cluster/store.h"
#include "internal/logger/silent/silent.h"
#include "internal/pg/broadcast/broadcaster.h"
#include "internal/pg/broadcast/cluster_adapter.h"
#include "internal/testsupport/cluster/cluster.h"

using namespace vvz;
using pg::broadcast::RepGroups;

namespace {

constexpr int kGroups = 8;

std::unique_ptr<testsupport::cluster::Cluster> test_cluster;
cluster::ClusterStorePtr cluster_store;

void Die(const std::string& what, const core::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), err.Text().c_str());
  std::exit(1);
}

void StartCluster() {
  auto started = testsupport::cluster::Start(testsupport::cluster::NewOptions().WithGroups(kGroups).WithName("bench"));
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
}

// The first n groups of the store.
RepGroups FirstGroups(int n) {
  auto all = cluster_store->GetRepGroups(core::Context::Background());
  if (!all) Die("groups", all.error());
  RepGroups out;
  for (const auto& [id, g] : *all) {
    if (static_cast<int>(out.size()) == n) break;
    out[id] = g;
  }
  return out;
}

pg::broadcast::BroadcasterPtr Broadcaster(benchmark::State& state) {
  auto bc = pg::broadcast::NewBroadcaster(core::Context::Background(),
                                          pg::broadcast::NewClusterStoreAdapter(cluster_store),
                                          {pg::broadcast::WithRepGroups(FirstGroups(static_cast<int>(state.range(0))))});
  if (!bc) Die("broadcaster", bc.error());
  return *bc;
}

void BM_BroadcastQuery(benchmark::State& state) {
  auto bc = Broadcaster(state);
  auto ctx = core::Context::Background();
  for (auto _ : state) {
    auto result = bc->Query(ctx, "SELECT 1");
    if (result.Err) state.SkipWithError(result.Err.Text().c_str());
    benchmark::DoNotOptimize(result.Rows);
  }
  state.counters["groups"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_BroadcastQuery)->Arg(1)->Arg(3)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BroadcastExecStatus(benchmark::State& state) {
  auto bc = Broadcaster(state);
  auto ctx = core::Context::Background();
  for (auto _ : state) {
    bc->Exec(ctx, "SELECT 1");
    if (auto err = bc->Status(ctx)) state.SkipWithError(err.Text().c_str());
  }
  state.counters["groups"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_BroadcastExecStatus)->Arg(1)->Arg(3)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same statement on one connection after another.
void BM_SerialQuery(benchmark::State& state) {
  auto ctx = core::Context::Background();
  auto data = cluster_store->GetClusterData(ctx);
  if (!data) Die("cluster data", data.error());
  std::vector<pg::connect::ConnectPtr> conns;
  for (const auto& [id, g] : FirstGroups(static_cast<int>(state.range(0)))) {
    auto c = cluster_store->GetConnection(ctx, g, *data);
    if (!c) Die("connect", c.error());
    conns.push_back(*c);
  }
  for (auto _ : state) {
    for (auto& c : conns) {
      if (auto err = c->Exec(ctx, "SELECT 1")) state.SkipWithError(err.Text().c_str());
    }
  }
  for (auto& c : conns) (void)c->Close(ctx);
  state.counters["groups"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_SerialQuery)->Arg(1)->Arg(3)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_TwoPhaseCommit(benchmark::State& state) {
  auto bc = Broadcaster(state);
  auto ctx = core::Context::Background();
  for (auto _ : state) {
    bc->Begin(ctx);
    bc->Exec(ctx, "SELECT 1");
    if (auto err = bc->Commit(ctx, true)) state.SkipWithError(err.Text().c_str());
  }
  state.counters["groups"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_TwoPhaseCommit)->Arg(1)->Arg(3)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);


// The floor for the broadcaster's query: libpq alone, the statement sent on
// every group's connection from one thread and the replies awaited at once.
std::vector<PGconn*> PlainConnections(int n) {
  std::vector<PGconn*> out;
  for (int i = 0; i < n; ++i) {
    const auto& g = test_cluster->Groups().at(static_cast<size_t>(i));
    std::string conninfo = "host=" + g.host + " port=" + std::to_string(g.port) + " dbname=postgres user=" +
                           test_cluster->Superuser() + " password=" + test_cluster->SuperuserPassword();
    PGconn* c = PQconnectdb(conninfo.c_str());
    if (PQstatus(c) != CONNECTION_OK) {
      std::fprintf(stderr, "connect %s: %s\n", g.name.c_str(), PQerrorMessage(c));
      std::exit(1);
    }
    out.push_back(c);
  }
  return out;
}

// Nanoseconds the process pid has run on a CPU (0 when unknown).
double RunTimeNs(int pid) {
  double ns = 0;
  if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/schedstat").c_str(), "r")) {
    if (std::fscanf(f, "%lf", &ns) != 1) ns = 0;
    std::fclose(f);
  }
  return ns;
}

double BackendsRunTimeNs(const std::vector<PGconn*>& conns) {
  double ns = 0;
  for (auto* c : conns) ns += RunTimeNs(PQbackendPID(c));
  return ns;
}

void BM_PlainLibpqQuery(benchmark::State& state) {
  auto conns = PlainConnections(static_cast<int>(state.range(0)));
  std::vector<pollfd> fds;
  std::vector<PGconn*> waiting;
  std::chrono::steady_clock::duration sending{};
  const double server_before = BackendsRunTimeNs(conns);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (auto* c : conns) {
      if (!PQsendQuery(c, "SELECT 1")) state.SkipWithError(PQerrorMessage(c));
    }
    sending += std::chrono::steady_clock::now() - start;
    waiting = conns;
    while (!waiting.empty()) {
      fds.clear();
      for (auto* c : waiting) fds.push_back({PQsocket(c), POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      std::vector<PGconn*> still;
      for (size_t i = 0; i < waiting.size(); ++i) {
        PGconn* c = waiting[i];
        if (fds[i].revents && !PQconsumeInput(c)) {
          state.SkipWithError(PQerrorMessage(c));
          continue;
        }
        if (PQisBusy(c)) {
          still.push_back(c);
          continue;
        }
        while (PGresult* r = PQgetResult(c)) PQclear(r);
      }
      waiting.swap(still);
    }
  }
  const double statements = static_cast<double>(state.iterations()) * static_cast<double>(conns.size());
  if (statements > 0) {
    state.counters["send_us"] = std::chrono::duration<double, std::micro>(sending).count() /
                                static_cast<double>(state.iterations());
    state.counters["server_us"] = (BackendsRunTimeNs(conns) - server_before) / 1000.0 / statements;
  }
  for (auto* c : conns) PQfinish(c);
  state.counters["groups"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_PlainLibpqQuery)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

// What one thread waking another costs on this host, the servers and the
// network left out: a ping-pong through two eventfds with the other thread
// on the caller's CPU (0) or on another CPU (1). "wake_us" is the waker's
// own time in the write that wakes the sleeper, which a client pays once
// per group when the group's backend sleeps on another CPU.
bool PinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
}

void BM_WakeUp(benchmark::State& state) {
  cpu_set_t saved;
  if (pthread_getaffinity_np(pthread_self(), sizeof(saved), &saved) != 0 || CPU_COUNT(&saved) < 2) {
    state.SkipWithError("needs two CPUs");
    return;
  }
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &saved)) cpus.push_back(c);
  }
  const int here = cpus[0], there = state.range(0) == 1 ? cpus[1] : cpus[0];
  int ping = eventfd(0, EFD_CLOEXEC), pong = eventfd(0, EFD_CLOEXEC);
  if (ping < 0 || pong < 0 || !PinTo(here)) {
    state.SkipWithError("eventfd or affinity failed");
  } else {
    constexpr uint64_t kStop = 1000;
    std::thread other([&] {
      PinTo(there);
      for (uint64_t v = 0;;) {
        if (read(ping, &v, sizeof(v)) != sizeof(v) || v >= kStop) break;
        if (write(pong, &v, sizeof(v)) != sizeof(v)) break;
      }
    });
    std::chrono::steady_clock::duration waking{};
    for (auto _ : state) {
      uint64_t v = 1;
      const auto start = std::chrono::steady_clock::now();
      const bool sent = write(ping, &v, sizeof(v)) == sizeof(v);
      waking += std::chrono::steady_clock::now() - start;
      if (!sent || read(pong, &v, sizeof(v)) != sizeof(v)) {
        state.SkipWithError("eventfd ping-pong failed");
        break;
      }
    }
    uint64_t stop = kStop;
    if (write(ping, &stop, sizeof(stop)) != sizeof(stop)) std::abort();
    other.join();
    if (state.iterations() > 0) {
      state.counters["wake_us"] = std::chrono::duration<double, std::micro>(waking).count() /
                                  static_cast<double>(state.iterations());
    }
  }
  pthread_setaffinity_np(pthread_self(), sizeof(saved), &saved);
  if (ping >= 0) close(ping);
  if (pong >= 0) close(pong);
}
BENCHMARK(BM_WakeUp)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Shows the runs as usual and keeps the time of each, by name, for the
// ratios printed at the end.
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      times[r.benchmark_name()] = r.GetAdjustedRealTime();
      for (const char* counter : {"send_us", "wake_us"}) {
        if (auto c = r.counters.find(counter); c != r.counters.end()) {
          times[r.benchmark_name() + "/" + counter] = c->second.value;
        }
      }
    }
  }
  // times_over times the time of "over" against the time of "under" (the
  // same unit within one benchmark name).
  void PrintRatio(const std::string& what, const std::string& over, const std::string& under, double target,
                  double times_over = 1) const {
    auto a = times.find(over), b = times.find(under);
    if (a == times.end() || b == times.end() || b->second <= 0) {
      std::printf("%-44s not measured\n", what.c_str());
      return;
    }
    double ratio = times_over * a->second / b->second;
    if (target > 0) {
      std::printf("%-44s %5.2f (target <= %.2f: %s)\n", what.c_str(), ratio, target,
                  ratio <= target ? "met" : "MISSED");
    } else {
      std::printf("%-44s %5.2f\n", what.c_str(), ratio);
    }
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  StartCluster();  // from the main thread, which outlives it
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nRatios (same run):\n");
  reporter.PrintRatio("query, 8 groups / 1 group", "BM_BroadcastQuery/8/real_time", "BM_BroadcastQuery/1/real_time",
                      1.5);
  reporter.PrintRatio("exec+status, 8 groups / 1 group", "BM_BroadcastExecStatus/8/real_time",
                      "BM_BroadcastExecStatus/1/real_time", 1.5);
  reporter.PrintRatio("two-phase commit, 8 groups / 1 group", "BM_TwoPhaseCommit/8/real_time",
                      "BM_TwoPhaseCommit/1/real_time", 1.5);
  reporter.PrintRatio("plain libpq, 8 groups / 1 group", "BM_PlainLibpqQuery/8/real_time",
                      "BM_PlainLibpqQuery/1/real_time", 0);
  // Plain libpq cannot answer 8 groups before it has sent to all 8: when
  // sending alone takes more than the target allows, no client on one
  // thread meets it on this host.
  reporter.PrintRatio("plain libpq, sending to 8 / query over 1", "BM_PlainLibpqQuery/8/real_time/send_us",
                      "BM_BroadcastQuery/1/real_time", 0);
  // Each group whose backend sleeps on another CPU costs the sender one
  // such wake-up; of 8 groups, one backend at most shares the caller's CPU.
  // 8 groups take one group's time plus these wake-ups at least, so the
  // query target needs this figure well under 0.5.
  reporter.PrintRatio("7 wake-ups on other CPUs / query over 1", "BM_WakeUp/1/real_time/wake_us",
                      "BM_BroadcastQuery/1/real_time", 0, kGroups - 1);
  reporter.PrintRatio("round trip to another CPU / on this one", "BM_WakeUp/1/real_time", "BM_WakeUp/0/real_time",
                      0);
  reporter.PrintRatio("query over 8 groups / plain libpq over 8", "BM_BroadcastQuery/8/real_time",
                      "BM_PlainLibpqQuery/8/real_time", 0);
  reporter.PrintRatio("serial loop, 8 groups / 1 group", "BM_SerialQuery/8/real_time", "BM_SerialQuery/1/real_time",
                      0);
  reporter.PrintRatio("query over 8 groups / serial loop over 8", "BM_BroadcastQuery/8/real_time",
                      "BM_SerialQuery/8/real_time", 0);
  std::fflush(stdout);
  benchmark::Shutdown();
  if (cluster_store) (void)cluster_store->Close();
  cluster_store.reset();
  test_cluster.reset();
  return 0;
}
