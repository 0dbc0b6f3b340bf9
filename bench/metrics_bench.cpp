// Cost of one "/metrics" scrape (collection, exposition and filter) with
// a daemon-sized set of request series, and of one measured request.
#include <benchmark/benchmark.h>

#include "internal/metrics/meter.h"

namespace {

using namespace vvz;

// Reports each write as taken in full while discarding the bytes, so a handler does all its
// formatting but no socket time is counted. The one header map is kept across calls.
class Sink : public port::http::ResponseWriter {
 public:
  port::http::HeaderMap& Header() override { return h; }
  void WriteHeader(int) override {}
  core::Result<size_t> Write(std::string_view d) override { return d.size(); }
  port::http::HeaderMap h;
};

// Sends one GET per distinct path through the middleware, so the meter has request data to expose;
// with 0 routes no request is sent.
metrics::MeterPtr MakeMeter(int routes) {
  auto m = *metrics::New({metrics::WithServiceName("rezaradi"), metrics::WithPrometheus(), metrics::WithGoStat()});
  port::http::Handler h = m->ChiMiddleware([](port::http::ResponseWriter& w, port::http::Request&) { w.WriteHeader(200); });
  Sink sink;
  for (int i = 0; i < routes; ++i) {
    port::http::Request r;
    r.method = "GET";
    r.target = "/rezaradi/v1/route" + std::to_string(i);
    h(sink, r);
  }
  return m;
}

void BM_Scrape(benchmark::State& state) {
  auto m = MakeMeter(static_cast<int>(state.range(0)));
  auto handler = m->MetricsHandler();
  Sink sink;
  port::http::Request req;
  for (auto _ : state) handler(sink, req);
}
BENCHMARK(BM_Scrape)->Arg(10)->Arg(100);

void BM_MeasuredRequest(benchmark::State& state) {
  auto m = MakeMeter(0);
  port::http::Handler h = m->ChiMiddleware([](port::http::ResponseWriter& w, port::http::Request&) { w.WriteHeader(200); });
  Sink sink;
  port::http::Request r;
  r.method = "GET";
  r.target = "/rezaradi/v1/status";
  // Method and path stay the same, so at most the first pass meets a path this meter has not seen.
  for (auto _ : state) h(sink, r);
}
BENCHMARK(BM_MeasuredRequest);

}  // namespace

BENCHMARK_MAIN();
