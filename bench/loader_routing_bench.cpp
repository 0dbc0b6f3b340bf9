// The loader's routing path on one core: cutting text-format records,
// hashing their key, choosing the group and filling per-group batches,
// beside a plain scan for line feeds over the same bytes in the same run.
// Target: the routing path at 1 GB/s or more. Times are the CPU time of
// the thread that does the work (one core), so that a busy machine's
// waits for a processor do not count.

#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "internal/loader/decoder/parser/parser.h"
#include "internal/loader/optimizer/optimizer.h"

namespace {

namespace ld = vvz::loader;

// About 64 MiB of rows like the load benchmark's: a bigint key, a text,
// a number and a timestamp.
const std::string& Data() {
  static const std::string data = [] {
    std::string s;
    for (int64_t i = 0; s.size() < (64u << 20); ++i) {
      s += std::to_string(i * 2654435761 % 1000000007) + "\tcustomer name number " + std::to_string(i) +
           "\t" + std::to_string(i % 977) + ".25\t2026-12-15 03:42:30+00\tsome free text of a row\n";
    }
    return s;
  }();
  return data;
}

// CPU seconds of the calling thread.
double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::shared_ptr<ld::optimizer::Optimizer> Routing(bool twoKeys) {
  std::vector<ld::optimizer::BoundInfo> bounds;
  for (int r = 0; r < 16; ++r) bounds.push_back({r, 16, 1 + r % 4});
  std::vector<ld::optimizer::KeyField> keys{{0, ld::hash::FindHashFunc("int8")}};
  if (twoKeys) keys.push_back({1, ld::hash::FindHashFunc("text")});
  return std::make_shared<ld::optimizer::Optimizer>(keys, bounds);
}

// Seconds to push the data through a decoder (batches taken by another
// thread, as the engine does).
double Decode(ld::decoder::generic::OptimizerPtr opt) {
  auto d = ld::decoder::parser::DecoderText::New(std::move(opt), 1000);
  auto ctx = vvz::core::Context::Background();
  std::thread taker([&] {
    for (;;) {
      auto b = (*d)->NextBatch(ctx);
      if (!b || !*b) return;
      benchmark::DoNotOptimize((*b)->Data.data());
    }
  });
  const auto& data = Data();
  double start = ThreadSeconds();
  constexpr size_t kChunk = 256 * 1024;
  for (size_t off = 0; off < data.size(); off += kChunk) {
    (void)(*d)->Write(ctx, std::string_view(data).substr(off, kChunk));
  }
  (void)(*d)->OnEnd(ctx);
  double spent = ThreadSeconds() - start;
  taker.join();
  return spent;
}

double Scan() {
  const auto& data = Data();
  double start = ThreadSeconds();
  size_t lines = 0;
  const char* p = data.data();
  const char* end = p + data.size();
  while (const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))) {
    ++lines;
    p = lf + 1;
  }
  benchmark::DoNotOptimize(lines);
  return ThreadSeconds() - start;
}

void Report(benchmark::State& state, double routed, double scan, int64_t n) {
  double gb = static_cast<double>(Data().size()) / 1e9;
  state.counters["route_GBps"] = gb * static_cast<double>(n) / routed;
  state.counters["scan_GBps"] = gb * static_cast<double>(n) / scan;
  state.counters["route_vs_scan"] = scan / routed;
}

void BM_RoutingPath(benchmark::State& state) {
  auto opt = Routing(state.range(0) == 2);
  double routed = 0, scan = 0;
  for (auto _ : state) {
    double r = Decode(opt);
    scan += Scan();
    routed += r;
    state.SetIterationTime(r);
  }
  Report(state, routed, scan, state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Data().size()));
}
BENCHMARK(BM_RoutingPath)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_UnroutedText(benchmark::State& state) {
  double routed = 0, scan = 0;
  for (auto _ : state) {
    double r = Decode(nullptr);
    scan += Scan();
    routed += r;
    state.SetIterationTime(r);
  }
  Report(state, routed, scan, state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Data().size()));
}
BENCHMARK(BM_UnroutedText)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
