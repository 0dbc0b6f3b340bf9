// Time to learn the server-parameter catalogue (initdb plus a single-user
// server with the extensions), and the same through the caching loader.
// Run as root, the throw-away server runs as the owner of the data
// directory: pass one the postgres account owns in VVZ_BENCH_DATA_DIR, or
// let the benchmark make one.

#include <benchmark/benchmark.h>
#include "internal/adapter/os/account.h"
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/adapter/os/manager.h"
#include "internal/exec/command.h"
#include "internal/global/global.h"
#include "internal/pg/params/loader.h"

namespace {

namespace params = vvz::pg::params;

void PrepareDataDir() {
  static bool done = false;
  if (done) return;
  done = true;
  if (const char* dir = std::getenv("VVZ_BENCH_DATA_DIR")) {
    vvz::global::SetRezaradIataDir(dir);
    return;
  }
  if (geteuid() != 0) return;
  std::string templ = (std::filesystem::temp_directory_path() / "catalogue-bench-XXXXXX").string();
  if (!mkdtemp(templ.data())) return;
  if (auto pg = vvz::adapter::os::LookupAccount("postgres")) (void)!chown(templ.c_str(), pg->Uid, pg->Gid);
  vvz::global::SetRezaradIataDir(templ);
  static std::string made = templ;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(made, ec);
  });
}

void BM_LearnCatalogue(benchmark::State& state) {
  PrepareDataDir();
  auto loader = params::New(vvz::exec::NewFactory(), vvz::adapter::os::NewManager());
  size_t entries = 0;
  for (auto _ : state) {
    auto c = loader->Load(vvz::core::Context::Background());
    if (!c) {
      state.SkipWithError(c.error().Text().c_str());
      return;
    }
    entries = c->size();
  }
  state.counters["parameters"] = static_cast<double>(entries);
}
BENCHMARK(BM_LearnCatalogue)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CachedCatalogue(benchmark::State& state) {
  PrepareDataDir();
  auto loader = params::NewCachedLoader(params::New(vvz::exec::NewFactory(), vvz::adapter::os::NewManager()));
  if (!loader->Load(vvz::core::Context::Background())) {
    state.SkipWithError("load failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(loader->Load(vvz::core::Context::Background()));
}
BENCHMARK(BM_CachedCatalogue)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
