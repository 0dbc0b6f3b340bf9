#pragma once
// Metrics: counters, gauges and histograms under the service's name
// prefix, a middleware measuring HTTP requests, and the "/metrics" handler
// serving them in the Prometheus text exposition format.
//
//   metrics::SetLogger(log);
//   auto meter = metrics::New({metrics::WithServiceName("rezaradi"), metrics::WithPrometheus(),
//                              metrics::WithSkipPatternURL("/metrics"), metrics::WithGoStat()});
//   router.Use([m = *meter](http::Handler next) { return m->ChiMiddleware(std::move(next)); });
//   router.Get("/metrics", (*meter)->MetricsHandler());
//
// Names: serviceName + "_" + name (the bare name when the service name is
// empty); counters are exposed with the suffix "_total" (never doubled),
// histograms as "_bucket"/"_sum"/"_count".

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/logger/logger.h"
#include "internal/port/http/handler.h"

namespace vvz::metrics {

namespace http = vvz::port::http;

// The collection error of a reader that belongs to no meter; never logged.
inline const core::Error ErrReaderNotRegistered = core::Sentinel("reader is not registered");

struct Attr {
  std::string Key;
  std::string Value;
};
Attr NewAttr(std::string key, std::string value);

class IntCounter {
 public:
  virtual ~IntCounter() = default;
  virtual void Add(const core::Context& ctx, int64_t v, const std::vector<Attr>& labels = {}) = 0;
};
class FloatCounter {
 public:
  virtual ~FloatCounter() = default;
  virtual void Add(const core::Context& ctx, double v, const std::vector<Attr>& labels = {}) = 0;
};
class IntGauge {
 public:
  virtual ~IntGauge() = default;
  virtual void Set(const core::Context& ctx, int64_t v) = 0;
};
class FloatGauge {
 public:
  virtual ~FloatGauge() = default;
  virtual void Set(const core::Context& ctx, double v) = 0;
};
class FloatHist {
 public:
  virtual ~FloatHist() = default;
  virtual void Add(const core::Context& ctx, double v, const std::vector<Attr>& labels = {}) = 0;
};

class Meter {
 public:
  virtual ~Meter() = default;
  // Measures every request through next: "request" counter (labels code,
  // method, url) and "request_time" histogram in seconds (method, url).
  virtual http::Handler ChiMiddleware(http::Handler next) = 0;
  // An observable gauge whose value fn gives at every scrape; fn must be
  // safe to call from any thread.
  virtual core::Error FloatCallback(const std::string& name, const std::string& description,
                                    std::function<double()> fn) = 0;
  virtual core::Result<std::shared_ptr<metrics::FloatCounter>> FloatCounter(const std::string& name,
                                                                            const std::string& description) = 0;
  virtual core::Result<std::shared_ptr<metrics::FloatGauge>> FloatGauge(const std::string& name,
                                                                        const std::string& description) = 0;
  virtual core::Result<std::shared_ptr<metrics::FloatHist>> FloatHist(const std::string& name,
                                                                      const std::string& description,
                                                                      std::vector<double> buckets) = 0;
  virtual core::Error IntCallback(const std::string& name, const std::string& description,
                                  std::function<int64_t()> fn) = 0;
  virtual core::Result<std::shared_ptr<metrics::IntCounter>> IntCounter(const std::string& name,
                                                                        const std::string& description) = 0;
  virtual core::Result<std::shared_ptr<metrics::IntGauge>> IntGauge(const std::string& name,
                                                                    const std::string& description) = 0;
  // The "/metrics" handler: the exposition filtered to this service.
  virtual http::Handler MetricsHandler() = 0;
};
using MeterPtr = std::shared_ptr<Meter>;

struct MeterConfig {
  std::string serviceName;
  bool reader = false;  // the Prometheus exporter
  std::set<std::string> skipPatterns;
  bool withGoStat = false;
};
using Option = std::function<core::Error(MeterConfig&)>;

Option WithServiceName(std::string name);
// Exposes the meter's instruments to scrapes; without it they collect nothing.
Option WithPrometheus();
// Requests whose route (or raw URI) is pattern are not measured.
Option WithSkipPatternURL(std::string pattern);
// Adds the process's runtime statistics (memory, scheduler, threads) to
// the exposition, under the service prefix.
Option WithGoStat();

core::Result<MeterPtr> New(const std::vector<Option>& options = {});

// Routes errors that arise outside any call (collection, callbacks) into
// log; ErrReaderNotRegistered is dropped.
void SetLogger(logger::LoggerPtr log);
// Reports such an error to the installed handler.
void Handle(const core::Error& err);

// The filter of the "/metrics" handler: runs inner with a recording
// writer, keeps the lines that carry prefix serviceName + "_" (with
// withStats also the runtime families, renamed under the prefix) and
// answers with the recorded status and headers; a gzip body is
// decompressed first, and one that cannot be is answered with 500.
http::Handler FilteredHandler(http::Handler inner, std::string serviceName, bool withStats);

// The runtime-statistics family stems, in the order they are tried.
const std::vector<std::string>& RuntimeStems();

}  // namespace vvz::metrics
