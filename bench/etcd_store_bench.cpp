// Round-trip latency of the store's Get and Put against one etcd member.
// Uses the member named by ETCD_ENDPOINTS, or starts one of its own.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "internal/adapter/etcd/connect.h"
#include "internal/testsupport/etcd/server.h"

using namespace vvz;

namespace {

// Times single store calls made one after another, in wall-clock time because the caller mostly
// waits for the server. The three benchmarks share one store, which Store() opens on first use,
// ahead of their timed loops. Each works on its own key, and main takes the shared objects down
// once the runs are over.
std::unique_ptr<testsupport::etcd::Server> own_server;
std::shared_ptr<adapter::etcd::EtcdV3Store> store;

// Returns a reference, so there is no way to report failure to the caller: it prints the error and
// ends the process instead.
adapter::etcd::EtcdV3Store& Store() {
  if (store) return *store;
  auto ctx = core::Context::Background();
  std::string endpoints;
  // An empty variable counts as unset and leads to a member being started.
  if (const char* env = std::getenv("ETCD_ENDPOINTS"); env && *env) {
    endpoints = env;
  } else {
    auto s = testsupport::etcd::Server::Start(ctx);
    if (!s) {
      std::fprintf(stderr, "start etcd: %s\n", s.error().Text().c_str());
      std::exit(1);
    }
    // Kept in a global because the member has to outlive this call.
    own_server = std::move(*s);
    endpoints = own_server->EndpointList();
  }
  entities::store::ClusterStoreConnInfo info;
  info.ClusterName = "bench";
  info.StoreConnInfo.Endpoints = endpoints;
  auto opened = adapter::etcd::NewStoreFromConnInfo(ctx, info, nullptr);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().Text().c_str());
    std::exit(1);
  }
  store = *opened;
  return *store;
}

void BM_Put(benchmark::State& state) {
  auto& s = Store();
  auto ctx = core::Context::Background();
  std::string value(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    if (auto err = s.Put(ctx, "korvane/bench/put", value)) state.SkipWithError(err.Text().c_str());
  }
}
BENCHMARK(BM_Put)->Arg(100)->Arg(10000)->UseRealTime();

void BM_Get(benchmark::State& state) {
  auto& s = Store();
  auto ctx = core::Context::Background();
  // Written once before timing, so that the reads find a value of the requested size.
  s.Put(ctx, "korvane/bench/get", std::string(static_cast<size_t>(state.range(0)), 'x'));
  for (auto _ : state) {
    auto kv = s.Get(ctx, "korvane/bench/get");
    if (!kv) state.SkipWithError(kv.error().Text().c_str());
    benchmark::DoNotOptimize(kv);
  }
}
BENCHMARK(BM_Get)->Arg(100)->Arg(10000)->UseRealTime();

void BM_AtomicPut(benchmark::State& state) {
  auto& s = Store();
  auto ctx = core::Context::Background();
  // Starts empty to match the deleted key. Each successful put returns the pair that the next one
  // passes as the expected previous state, so no Get is needed in between.
  std::optional<entities::store::KVPair> prev;
  // The library may call this function several times while settling the iteration count, and a key
  // left by an earlier call would not match the empty prev.
  s.Delete(ctx, "korvane/bench/cas", false);
  for (auto _ : state) {
    auto kv = s.AtomicPutWithTTL(ctx, "korvane/bench/cas", "v", prev, 0);
    if (!kv) state.SkipWithError(kv.error().Text().c_str());
    else prev = *kv;
  }
}
BENCHMARK(BM_AtomicPut)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The client goes first, while the member it is connected to still exists.
  store.reset();
  own_server.reset();
  return 0;
}
