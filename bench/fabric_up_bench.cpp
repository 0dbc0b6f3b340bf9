// Time to bring up a fabric of simulated hosts (network, UTS and mount
// namespaces, private directories, sshd on every host, etcd on the
// router) with 3 and with 8 hosts, measured in the same run; the target
// for 8 hosts is under 3 s. Taking the fabric down is measured apart.
// Needs root.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "internal/testsupport/fabric/fabric.h"

using namespace vvz;

namespace {

double UpMs(int hosts, double* down_ms) {
  auto start = std::chrono::steady_clock::now();
  auto f = testsupport::fabric::Fabric::Up(core::Context::Background(), {.hosts = hosts});
  auto up = std::chrono::steady_clock::now();
  if (!f) {
    std::fprintf(stderr, "fabric up %d: %s\n", hosts, f.error().Text().c_str());
    std::exit(1);
  }
  if (auto err = (*f)->Down()) {
    std::fprintf(stderr, "fabric down: %s\n", err.Text().c_str());
    std::exit(1);
  }
  auto down = std::chrono::steady_clock::now();
  *down_ms = std::chrono::duration<double, std::milli>(down - up).count();
  return std::chrono::duration<double, std::milli>(up - start).count();
}

void BM_FabricUp(benchmark::State& state) {
  double up3 = 0, up8 = 0, down3 = 0, down8 = 0;
  for (auto _ : state) {
    double d3 = 0, d8 = 0;
    double u3 = UpMs(3, &d3);
    double u8 = UpMs(8, &d8);
    state.SetIterationTime((u3 + u8) / 1000);
    up3 += u3, up8 += u8, down3 += d3, down8 += d8;
  }
  double n = static_cast<double>(state.iterations());
  state.counters["up3_ms"] = up3 / n;
  state.counters["up8_ms"] = up8 / n;
  state.counters["up8_to_up3"] = up8 / up3;
  state.counters["up8_target_ms"] = 3000;
  state.counters["down3_ms"] = down3 / n;
  state.counters["down8_ms"] = down8 / n;
}
BENCHMARK(BM_FabricUp)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
