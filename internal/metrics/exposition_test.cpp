/*
 * Tests the exposition text of a family and the handler that filters it. The family tests compare
 * whole outputs, so order, escaping and number format are all pinned. The handler tests feed a
 * fixed text through FilteredHandler, plain or gzip-packed, and look at the status, headers and
 * body that reach a recording writer.
 */
#include "internal/metrics/exposition.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <limits>

#include "internal/metrics/meter.h"

namespace vvz::metrics {
namespace {

TEST(Family, WritesCountersAndHistogramsWithEscapes) {
  Family c("svc_hits_total", "hits\nwith \\ newline", Kind::IntCounter, {});
  // Both calls name the same labels and add up to 3 in one series. "/0" is added last but printed
  // first, since series are sorted by label values.
  c.Add({{"path", "/a\"b"}}, 2);
  c.Add({{"path", "/a\"b"}}, 1);
  c.Add({{"path", "/0"}}, 1);
  std::string out;
  c.WriteText(out);
  EXPECT_EQ(out,
            "# HELP svc_hits_total hits\\nwith \\\\ newline\n"
            "# TYPE svc_hits_total counter\n"
            "svc_hits_total{path=\"/0\"} 1\n"
            "svc_hits_total{path=\"/a\\\"b\"} 3\n");

  // The three values fall below 0.1, between the bounds and above the last one. The buckets
  // therefore read 1, 2 and 3, and the sum is 0.05 + 0.5 + 7 = 7.55.
  Family h("svc_t", "time", Kind::FloatHist, {0.1, 1});
  h.Observe({{"m", "GET"}}, 0.05);
  h.Observe({{"m", "GET"}}, 0.5);
  h.Observe({{"m", "GET"}}, 7);
  // WriteText appends, so the counter's text has to go first.
  out.clear();
  h.WriteText(out);
  EXPECT_EQ(out,
            "# HELP svc_t time\n"
            "# TYPE svc_t histogram\n"
            "svc_t_bucket{m=\"GET\",le=\"0.1\"} 1\n"
            "svc_t_bucket{m=\"GET\",le=\"1\"} 2\n"
            "svc_t_bucket{m=\"GET\",le=\"+Inf\"} 3\n"
            "svc_t_sum{m=\"GET\"} 7.55\n"
            "svc_t_count{m=\"GET\"} 3\n");
}

// A writer collecting the filtered answer.
class Recorder : public http::ResponseWriter {
 public:
  http::HeaderMap& Header() override { return h; }
  void WriteHeader(int code) override {
    // The first status wins, and 0 means that nothing was sent yet.
    if (status == 0) status = code;
  }
  core::Result<size_t> Write(std::string_view d) override {
    // A body without an explicit status implies 200, as in HTTP servers in general.
    if (status == 0) status = 200;
    body += d;
    return d.size();
  }
  http::HeaderMap h;
  int status = 0;
  std::string body;
};

std::string Gzip(const std::string& in) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  // The 128 spare bytes leave room for the header and trailer, so that one deflate call with
  // Z_FINISH can complete the stream for these short inputs.
  std::string out(in.size() + 128, '\0');
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Holds one foreign family, one of the service, one runtime family and a line without an
// underscore, so that each filter rule has something to act on.
const char* kRegistryText =
    "# HELP other_metric x\n"
    "# TYPE other_metric gauge\n"
    "other_metric 1\n"
    "# HELP rezaradi_request_total request counter metric\n"
    "# TYPE rezaradi_request_total counter\n"
    "rezaradi_request_total{code=\"200\",method=\"GET\",url=\"/healthz\"} 3\n"
    "# HELP runtime_memory_resident_bytes Resident memory size in bytes.\n"
    "# TYPE runtime_memory_resident_bytes gauge\n"
    "runtime_memory_resident_bytes 4096\n"
    "up 1";  // a last line without a line feed

struct FilterCase {
  std::string name;
  std::string service;
  bool stats;
  bool gzip;
  std::string want;
};

TEST(FilteredHandler, KeepsServiceLinesAndRenamesRuntimeFamilies) {
  const std::string service_lines =
      "# HELP rezaradi_request_total request counter metric\n"
      "# TYPE rezaradi_request_total counter\n"
      "rezaradi_request_total{code=\"200\",method=\"GET\",url=\"/healthz\"} 3\n";
  // The service name is put before the runtime name in the HELP and TYPE lines as well, so the
  // family stays consistent.
  const std::string stats_lines =
      "# HELP rezaradi_runtime_memory_resident_bytes Resident memory size in bytes.\n"
      "# TYPE rezaradi_runtime_memory_resident_bytes gauge\n"
      "rezaradi_runtime_memory_resident_bytes 4096\n";
  // With an empty service the prefix is a bare "_": "up 1" is the one line without it and is
  // dropped, while the runtime lines pass unrenamed.
  std::vector<FilterCase> cases = {
      {"service only", "rezaradi", false, false, service_lines},
      {"with runtime stats", "rezaradi", true, false, service_lines + stats_lines},
      {"gzip body", "rezaradi", true, true, service_lines + stats_lines},
      {"empty service keeps every line with an underscore", "", false, false,
       "# HELP other_metric x\n# TYPE other_metric gauge\nother_metric 1\n" + service_lines +
           "# HELP runtime_memory_resident_bytes Resident memory size in bytes.\n"
           "# TYPE runtime_memory_resident_bytes gauge\n"
           "runtime_memory_resident_bytes 4096\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Handler inner = [&](http::ResponseWriter& w, http::Request&) {
      w.Header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
      std::string body = kRegistryText;
      if (c.gzip) {
        w.Header().Set("Content-Encoding", "gzip");
        // This is the packed size. It would no longer fit the filtered body, so the header must be
        // gone at the end.
        w.Header().Set("Content-Length", std::to_string(Gzip(body).size()));
        body = Gzip(body);
      }
      w.WriteHeader(200);
      (void)w.Write(body);
    };
    Recorder rec;
    http::Request req;
    FilteredHandler(inner, c.service, c.stats)(rec, req);
    EXPECT_EQ(rec.status, 200);
    EXPECT_EQ(rec.body, c.want);
    EXPECT_EQ(rec.h.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_FALSE(rec.h.Has("Content-Encoding"));
    EXPECT_FALSE(rec.h.Has("Content-Length"));
  }
}

TEST(FilteredHandler, CorruptGzipAnswers500WithoutBody) {
  http::Handler inner = [](http::ResponseWriter& w, http::Request&) {
    // The handler sets no status, so its write implies 200; the filter must still answer 500 and
    // pass on none of the body.
    w.Header().Set("Content-Encoding", "gzip");
    (void)w.Write("this is not gzip");
  };
  Recorder rec;
  http::Request req;
  FilteredHandler(inner, "svc", false)(rec, req);
  EXPECT_EQ(rec.status, 500);
  EXPECT_EQ(rec.body, "");
}

}  // namespace
}  // namespace vvz::metrics
