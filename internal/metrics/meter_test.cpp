/*
 * Checks the metrics through their text output, as a scraper would see them. The fixture tests
 * start a real server on a local port, send it requests or fill instruments directly, then scrape
 * "/metrics" and parse the body into a map from series to value. The remaining tests build a meter
 * without a server and, where they need the output, call its handler with a small recording
 * writer. Values are recorded before the scrape that checks them, and the last test also installs
 * a logger through SetLogger, which it has to remove again.
 */
#include "internal/metrics/meter.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <sstream>
#include <stdexcept>

#include "internal/port/http/router.h"
#include "internal/port/http/server.h"
#include "internal/port/http/test_client.h"

namespace vvz::metrics {
namespace {

using http::testing::CaptureLogger;

// Samples of an exposition: "name{labels}" -> value; comment lines apart.
struct Parsed {
  std::map<std::string, double> samples;
  std::vector<std::string> comments;
  std::vector<std::string> sample_lines;
};

// Splits at the last space, because label values may contain spaces themselves: "a{op="x y"} 3"
// gives the key "a{op="x y"}" and the value 3. This holds only while no timestamp follows the
// value. A series that appears twice keeps its last value in samples, while sample_lines keeps
// both.
Parsed Parse(const std::string& text) {
  Parsed p;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line[0] == '#') {
      p.comments.push_back(line);
      continue;
    }
    p.sample_lines.push_back(line);
    auto sp = line.rfind(' ');
    p.samples[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
  }
  return p;
}

bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

class MeterServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both skip patterns matter to the tests: "/metrics" keeps a scrape from measuring itself, and
    // "/healthz" gives a route that is served but must leave no series.
    auto m = New({WithServiceName("rezaradi"), WithPrometheus(), WithSkipPatternURL("/metrics"),
                  WithSkipPatternURL("/healthz"), WithGoStat()});
    ASSERT_TRUE(m.has_value());
    meter = *m;
    // The capture holds its own shared reference, so the meter lives at least as long as the
    // middleware closure.
    router.Use([m = meter](http::Handler next) { return m->ChiMiddleware(std::move(next)); });
    router.Get("/healthz", [](http::ResponseWriter& w, http::Request&) { (void)w.Write("OK"); });
    router.Get("/metrics", meter->MetricsHandler());
    router.Route("/rezaradi/v1", [](http::Router& api) {
      api.Get("/commands/{id}", [](http::ResponseWriter& w, http::Request&) { (void)w.Write("{}"); });
    });
    router.Get("/created", [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(201); });
    router.Get("/throw", [](http::ResponseWriter&, http::Request&) { throw std::runtime_error("fault"); });
    port = http::testing::FreePort();
    auto srv = http::New("127.0.0.1", port, router.AsHandler(), {http::WithLogger(log)});
    ASSERT_TRUE(srv.has_value());
    run = std::make_unique<http::testing::Running>(*srv);
    // Without this wait the first request of a test could come before the socket accepts
    // connections.
    ASSERT_TRUE(http::testing::WaitListening(port));
  }

  std::string Scrape(httplib::Headers headers = {}) {
    httplib::Client cli("127.0.0.1", port);
    // Leaves the body as it came over the wire, so a compressed answer would not be quietly
    // unpacked by the client and pass for plain text.
    cli.set_decompress(false);
    auto res = cli.Get("/metrics", headers);
    EXPECT_TRUE(res);
    // EXPECT lets the function go on, and ASSERT cannot be used in a function that returns a
    // value, so a failed request has to leave here before res is dereferenced.
    if (!res) return "";
    EXPECT_EQ(res->status, 200);
    EXPECT_FALSE(res->has_header("Content-Encoding"));
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    return res->body;
  }

  std::shared_ptr<CaptureLogger> log = std::make_shared<CaptureLogger>();
  MeterPtr meter;
  http::Router router;
  int port = 0;
  // Declared last and therefore destroyed first, while the router, meter and log it works with
  // still exist.
  std::unique_ptr<http::testing::Running> run;
};

TEST_F(MeterServer, MeasuresRequestsByRoutePattern) {
  httplib::Client cli("127.0.0.1", port);
  ASSERT_TRUE(cli.Get("/rezaradi/v1/commands/7"));
  ASSERT_TRUE(cli.Get("/rezaradi/v1/commands/8"));
  ASSERT_TRUE(cli.Get("/created"));
  // No route matches, so there is no pattern to use as the label; the raw URI is expected instead,
  // query string included.
  ASSERT_TRUE(cli.Get("/nothing?x=1"));
  auto thrown = cli.Get("/throw");
  ASSERT_TRUE(thrown);
  EXPECT_EQ(thrown->status, 500);
  ASSERT_TRUE(cli.Get("/healthz"));

  Parsed p = Parse(Scrape({{"Accept-Encoding", "gzip"}}));
  // The label is the route pattern, not the path, so the requests for commands 7 and 8 fall into
  // one series with the count 2.
  const std::string cmd = "url=\"/rezaradi/v1/commands/{id}\"";
  EXPECT_EQ(p.samples["rezaradi_request_total{code=\"200\",method=\"GET\"," + cmd + "}"], 2);
  EXPECT_EQ(p.samples["rezaradi_request_total{code=\"201\",method=\"GET\",url=\"/created\"}"], 1);
  EXPECT_EQ(p.samples["rezaradi_request_total{code=\"404\",method=\"GET\",url=\"/nothing?x=1\"}"], 1);
  // The fault unwound through the middleware before any status was written.
  EXPECT_EQ(p.samples["rezaradi_request_total{code=\"200\",method=\"GET\",url=\"/throw\"}"], 1);
  EXPECT_EQ(p.samples["rezaradi_request_time_count{method=\"GET\"," + cmd + "}"], 2);
  // Buckets are cumulative, so the "+Inf" bucket must equal the count of 2. The 0.1 bucket below
  // also reaches 2 only if both requests took at most 0.1 seconds.
  EXPECT_EQ(p.samples["rezaradi_request_time_bucket{method=\"GET\"," + cmd + ",le=\"+Inf\"}"], 2);
  EXPECT_EQ(p.samples["rezaradi_request_time_bucket{method=\"GET\"," + cmd + ",le=\"0.1\"}"], 2);
  // Looks the key up with count, since operator[] would insert a missing series with the value 0
  // and hide its absence.
  EXPECT_TRUE(p.samples.count("rezaradi_request_time_bucket{method=\"GET\"," + cmd + ",le=\"50\"}"));
  EXPECT_TRUE(Has(p.comments, "# HELP rezaradi_request_total request counter metric"));
  EXPECT_TRUE(Has(p.comments, "# TYPE rezaradi_request_total counter"));
  EXPECT_TRUE(Has(p.comments, "# HELP rezaradi_request_time request time metric"));
  EXPECT_TRUE(Has(p.comments, "# TYPE rezaradi_request_time histogram"));
  EXPECT_TRUE(Has(p.comments, "# TYPE rezaradi_runtime_threads gauge"));
  // The test thread blocks in the client while another thread of the same process answers, so
  // there are at least two.
  EXPECT_GE(p.samples["rezaradi_runtime_threads"], 2);
  for (const auto& [key, _] : p.samples) {
    // With position 0, rfind can match only at the start, which makes this a prefix test.
    EXPECT_EQ(key.rfind("rezaradi_", 0), 0u) << key;
    EXPECT_EQ(key.find("/healthz"), std::string::npos) << "skipped route measured: " << key;
    EXPECT_EQ(key.find("/metrics"), std::string::npos) << "skipped route measured: " << key;
  }
}

TEST_F(MeterServer, InstrumentsAreExposedUnderThePrefix) {
  core::Context ctx = core::Context::Background();
  auto errors = meter->IntCounter("etcd_errors_total", "etcd errors");
  ASSERT_TRUE(errors.has_value());
  (*errors)->Add(ctx, 2, {NewAttr("op", "get")});
  // Asking again with the same name and description must lead to the same series, so the two Adds
  // sum to 2 + 1 = 3.
  auto again = meter->IntCounter("etcd_errors_total", "etcd errors");
  ASSERT_TRUE(again.has_value());
  (*again)->Add(ctx, 1, {NewAttr("op", "get")});
  auto bytes = meter->FloatCounter("bytes", "bytes sent");
  ASSERT_TRUE(bytes.has_value());
  (*bytes)->Add(ctx, 1.5);
  auto keepers = meter->IntGauge("keepers", "running keepers");
  ASSERT_TRUE(keepers.has_value());
  (*keepers)->Set(ctx, 4);
  (*keepers)->Set(ctx, 3);
  auto lag = meter->FloatGauge("lag", "replication lag");
  ASSERT_TRUE(lag.has_value());
  (*lag)->Set(ctx, 0.25);
  auto sizes = meter->FloatHist("size", "sizes", {1, 10});
  ASSERT_TRUE(sizes.has_value());
  (*sizes)->Add(ctx, 5, {NewAttr("kind", "a")});
  // The callback holds a reference to this local, so every scrape that runs it must finish before
  // the test body returns.
  int calls = 0;
  ASSERT_FALSE(meter->IntCallback("scrapes", "scrape count", [&] { return ++calls; }));
  ASSERT_FALSE(meter->FloatCallback("ratio", "a ratio", [] { return 0.5; }));

  Parsed p = Parse(Scrape());
  EXPECT_EQ(p.samples["rezaradi_etcd_errors_total{op=\"get\"}"], 3);
  EXPECT_FALSE(p.samples.count("rezaradi_etcd_errors_total_total{op=\"get\"}"));
  EXPECT_TRUE(Has(p.comments, "# HELP rezaradi_etcd_errors_total etcd errors"));
  EXPECT_EQ(p.samples["rezaradi_bytes_total"], 1.5);
  // A gauge keeps the last value set: 4 and then 3 gives 3, not 7.
  EXPECT_EQ(p.samples["rezaradi_keepers"], 3);
  EXPECT_TRUE(Has(p.comments, "# TYPE rezaradi_keepers gauge"));
  EXPECT_EQ(p.samples["rezaradi_lag"], 0.25);
  // The sample 5 lies above the bound 1 and below 10, so the first bucket stays at 0 and the
  // second counts it.
  EXPECT_EQ(p.samples["rezaradi_size_bucket{kind=\"a\",le=\"1\"}"], 0);
  EXPECT_EQ(p.samples["rezaradi_size_bucket{kind=\"a\",le=\"10\"}"], 1);
  EXPECT_EQ(p.samples["rezaradi_scrapes"], 1);
  EXPECT_EQ(p.samples["rezaradi_ratio"], 0.5);
  EXPECT_EQ(Parse(Scrape()).samples["rezaradi_scrapes"], 2) << "callbacks run at every scrape";
}

TEST(Meter, InstrumentErrors) {
  auto m = New({WithServiceName("svc"), WithPrometheus()});
  ASSERT_TRUE(m.has_value());
  ASSERT_TRUE((*m)->IntCounter("x", "d").has_value());
  // The counter "x" is exposed as "svc_x_total", exactly the name this gauge would take.
  EXPECT_FALSE((*m)->IntGauge("x_total", "d").has_value()) << "same exposed name, other kind";
  EXPECT_FALSE((*m)->IntCounter("x", "other description").has_value());
  // Bucket bounds must rise strictly: equal neighbours are refused here, falling ones in the next
  // check.
  EXPECT_FALSE((*m)->FloatHist("h", "d", {1, 1}).has_value());
  EXPECT_FALSE((*m)->FloatHist("h", "d", {2, 1}).has_value());
  // The service name is checked in New itself, before an instrument is asked for; "1svc" fails
  // because it begins with a digit.
  auto bad = New({WithServiceName("1svc")});
  ASSERT_TRUE(bad.has_value() == false);
  EXPECT_NE(bad.error().Text().find("invalid instrument name"), std::string::npos);
}

TEST(Meter, WithoutReaderCollectsNothing) {
  auto m = New({WithServiceName("quiet")});
  ASSERT_TRUE(m.has_value());
  // Creating and using an instrument still succeeds without a reader, so callers need no special
  // case; only the output stays empty.
  auto c = (*m)->IntCounter("c", "d");
  ASSERT_TRUE(c.has_value());
  (*c)->Add(core::Context::Background(), 1);
  class Rec : public http::ResponseWriter {
   public:
    http::HeaderMap& Header() override { return h; }
    void WriteHeader(int) override {}
    core::Result<size_t> Write(std::string_view d) override {
      // Appends, because a handler may send its body in several writes.
      body += d;
      return d.size();
    }
    http::HeaderMap h;
    std::string body;
  } rec;
  http::Request req;
  (*m)->MetricsHandler()(rec, req);
  EXPECT_EQ(rec.body, "");
}

TEST(Meter, ErrorHandlerLogsAllButUnregisteredReader) {
  auto log = std::make_shared<CaptureLogger>();
  SetLogger(log);
  Handle(ErrReaderNotRegistered);
  // The sentinel must be recognised through wrapping too, not only when passed bare.
  Handle(core::Wrap(ErrReaderNotRegistered, "collect"));
  EXPECT_EQ(log->Entries().size(), 0u);
  Handle(core::New("export failed"));
  auto entries = log->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, logger::Level::Error);
  EXPECT_EQ(entries[0].message, "opentelemetry error");
  ASSERT_EQ(entries[0].fields.size(), 1u);
  EXPECT_EQ(entries[0].fields[0].key, "error");
  EXPECT_EQ(std::get<std::string>(entries[0].fields[0].value), "export failed");

  // A failing gauge callback reaches the handler; the scrape goes on.
  auto m = New({WithServiceName("cb"), WithPrometheus()});
  ASSERT_TRUE(m.has_value());
  // Registration succeeds even though the callback throws; the failure shows only when a scrape
  // runs it.
  ASSERT_FALSE((*m)->FloatCallback("bad", "d", []() -> double { throw std::runtime_error("no value"); }));
  ASSERT_FALSE((*m)->FloatCallback("good", "d", [] { return 1.0; }));
  class Rec : public http::ResponseWriter {
   public:
    http::HeaderMap& Header() override { return h; }
    void WriteHeader(int) override {}
    core::Result<size_t> Write(std::string_view d) override {
      body += d;
      return d.size();
    }
    http::HeaderMap h;
    std::string body;
  } rec;
  http::Request req;
  (*m)->MetricsHandler()(rec, req);
  // The newlines on both sides pin the match to a whole line, so neither a comment line nor a
  // longer value can satisfy it.
  EXPECT_NE(rec.body.find("\ncb_good 1\n"), std::string::npos) << rec.body;
  EXPECT_EQ(rec.body.find("cb_bad"), std::string::npos);
  EXPECT_TRUE(log->Contains(logger::Level::Error, "opentelemetry error"));
  // The logger is installed outside any meter, so it would otherwise stay in place for later
  // tests.
  SetLogger(nullptr);
}

}  // namespace
}  // namespace vvz::metrics
