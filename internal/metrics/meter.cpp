/*
 * Implements the meter: typed instruments over a registry, HTTP request measurement and the
 * metrics endpoint. Options fill a MeterConfig, New builds the meter from it, and Init registers
 * the two request instruments before the meter is handed out. Instruments reach the registry
 * through MakeFamily, which settles the exposed name; small adapters then check values and turn
 * attributes into labels. Errors that have no caller to return to, such as a bad increment or a
 * failing callback, go to Handle and its process-wide logger.
 */
#include "internal/metrics/meter.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <mutex>

#include "internal/core/float_text.h"
#include "internal/logger/silent/silent.h"
#include "internal/metrics/exposition.h"
#include "internal/metrics/runtime_stats.h"

namespace vvz::metrics {

Attr NewAttr(std::string key, std::string value) { return Attr{std::move(key), std::move(value)}; }

Option WithServiceName(std::string name) {
  return [name = std::move(name)](MeterConfig& c) -> core::Error {
    // Copied and not moved out, so one option can be applied to several configurations.
    c.serviceName = name;
    return {};
  };
}

// Without this option instruments still record, but the metrics endpoint leaves out the registry's
// families.
Option WithPrometheus() {
  return [](MeterConfig& c) -> core::Error {
    c.reader = true;
    return {};
  };
}

Option WithSkipPatternURL(std::string pattern) {
  return [pattern = std::move(pattern)](MeterConfig& c) -> core::Error {
    // Compared for equality with the route pattern or target in Record; there is no wildcard
    // matching.
    c.skipPatterns.insert(pattern);
    return {};
  };
}

Option WithGoStat() {
  return [](MeterConfig& c) -> core::Error {
    // Has two effects in MetricsHandler: the runtime text is appended, and the filter lets it
    // through under the service's name.
    c.withGoStat = true;
    return {};
  };
}

namespace {

// Guards handler_log, which is shared by all meters of the process.
std::mutex handler_mu;
logger::LoggerPtr handler_log;

Labels ToLabels(const std::vector<Attr>& attrs) {
  Labels out;
  for (const auto& a : attrs) {
    std::string key = SanitizeLabel(a.Key);
    bool replaced = false;
    for (auto& [k, v] : out) {
      // Keys are compared after sanitizing, so "a.b" and "a-b" both become "a_b" and end as one
      // label with the later value.
      if (k == key) {  // the last value of a key wins
        v = a.Value;
        replaced = true;
      }
    }
    if (!replaced) out.emplace_back(key, a.Value);
  }
  // Sorting makes the same attributes in another order address the same series.
  std::sort(out.begin(), out.end());
  return out;
}

// Checks the name before it is sanitized, so dots, dashes and slashes may pass here and become
// underscores later: "db.pool/size" is exposed as "db_pool_size".
bool ValidInstrumentName(const std::string& name) {
  if (name.empty() || name.size() > 255) return false;
  char c0 = name[0];
  if (!((c0 >= 'a' && c0 <= 'z') || (c0 >= 'A' && c0 <= 'Z'))) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
          c == '-' || c == '/'))
      return false;
  return true;
}

class CounterAdapter final : public metrics::IntCounter, public metrics::FloatCounter {
 public:
  explicit CounterAdapter(std::shared_ptr<Family> f) : f_(std::move(f)) {}
  void Add(const core::Context&, int64_t v, const std::vector<Attr>& labels) override {
    // Integers are stored as doubles, which are exact up to 2^53.
    Record(static_cast<double>(v), labels);
  }
  void Add(const core::Context&, double v, const std::vector<Attr>& labels) override { Record(v, labels); }

 private:
  void Record(double v, const std::vector<Attr>& labels) {
    // Written as !(v >= 0) so that NaN is refused along with negative values; isinf then catches
    // positive infinity. Zero is accepted and makes the series visible.
    if (!(v >= 0) || std::isinf(v)) {
      Handle(core::Errorf("counter {} takes only finite non-negative increments, got {}", f_->Name(),
                          core::FormatFloat(v, 'g')));
      return;
    }
    f_->Add(ToLabels(labels), v);
  }
  std::shared_ptr<Family> f_;
};

class GaugeAdapter final : public metrics::IntGauge, public metrics::FloatGauge {
 public:
  explicit GaugeAdapter(std::shared_ptr<Family> f) : f_(std::move(f)) {}
  // Gauges take no attributes, so a family has a single series with an empty label set.
  void Set(const core::Context&, int64_t v) override { f_->Set({}, static_cast<double>(v)); }
  void Set(const core::Context&, double v) override { f_->Set({}, v); }

 private:
  std::shared_ptr<Family> f_;
};

class HistAdapter final : public metrics::FloatHist {
 public:
  explicit HistAdapter(std::shared_ptr<Family> f) : f_(std::move(f)) {}
  void Add(const core::Context&, double v, const std::vector<Attr>& labels) override {
    // One NaN would turn the running sum into NaN for good, and it fits no bucket.
    if (std::isnan(v)) {
      Handle(core::Errorf("histogram {} cannot record NaN", f_->Name()));
      return;
    }
    f_->Observe(ToLabels(labels), v);
  }

 private:
  std::shared_ptr<Family> f_;
};

// The request writer of the middleware: remembers the status.
class StatusWriter final : public http::ResponseWriter {
 public:
  explicit StatusWriter(http::ResponseWriter& orig) : orig_(orig) {}
  http::HeaderMap& Header() override { return orig_.Header(); }
  void WriteHeader(int code) override {
    // Stays at 200 when the handler writes a body without setting a status.
    statusCode = code;
    orig_.WriteHeader(code);
  }
  core::Result<size_t> Write(std::string_view d) override { return orig_.Write(d); }
  int statusCode = 200;

 private:
  http::ResponseWriter& orig_;
};

// The handlers it returns share ownership through shared_from_this, so a meter must be created in
// a shared_ptr, as New does.
class MeterImpl final : public Meter, public std::enable_shared_from_this<MeterImpl> {
 public:
  explicit MeterImpl(MeterConfig cfg) : cfg_(std::move(cfg)) {}

  // Must succeed before the middleware is used, since Record dereferences both instruments. The
  // bounds are in seconds, matching the elapsed time computed there.
  core::Error Init() {
    auto counter = IntCounter("request", "request counter metric");
    if (!counter) return counter.error();
    auto hist = FloatHist("request_time", "request time metric", {0.1, 0.5, 1, 2, 5, 10, 20, 50});
    if (!hist) return hist.error();
    request_ = *counter;
    request_time_ = *hist;
    return {};
  }

  http::Handler ChiMiddleware(http::Handler next) override {
    // Keeps the meter alive for as long as the returned handler exists.
    auto self = shared_from_this();
    return [self, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      StatusWriter sw(w);
      auto start = std::chrono::steady_clock::now();
      // Measuring in a destructor records the request even when the next handler throws; the
      // status is then whatever was set before, or 200. As measure is declared after sw, it is
      // destroyed while sw still exists.
      struct Measure {
        MeterImpl& m;
        StatusWriter& sw;
        http::Request& r;
        std::chrono::steady_clock::time_point start;
        ~Measure() {
          // An exception that left a destructor would end the process, so a failed measurement is
          // dropped.
          try {
            m.Record(r, sw.statusCode, start);
          } catch (...) {
          }
        }
      } measure{*self, sw, r, start};
      next(sw, r);
    };
  }

  core::Error FloatCallback(const std::string& name, const std::string& description,
                            std::function<double()> fn) override {
    return Observe(name, description, Kind::FloatObserved, std::move(fn));
  }
  core::Error IntCallback(const std::string& name, const std::string& description,
                          std::function<int64_t()> fn) override {
    // The callback's integer is widened to double because families store nothing else.
    return Observe(name, description, Kind::IntObserved, [fn = std::move(fn)] { return static_cast<double>(fn()); });
  }

  // Asking twice with the same name and description gives two adapters over one family, so their
  // increments add up. An integer and a floating counter cannot share a name, because the registry
  // compares kinds.
  core::Result<std::shared_ptr<metrics::FloatCounter>> FloatCounter(const std::string& name,
                                                                    const std::string& description) override {
    auto f = MakeFamily(name, description, Kind::FloatCounter);
    if (!f) return core::Fail(f.error());
    return std::make_shared<CounterAdapter>(*f);
  }
  core::Result<std::shared_ptr<metrics::IntCounter>> IntCounter(const std::string& name,
                                                                const std::string& description) override {
    auto f = MakeFamily(name, description, Kind::IntCounter);
    if (!f) return core::Fail(f.error());
    return std::make_shared<CounterAdapter>(*f);
  }
  core::Result<std::shared_ptr<metrics::FloatGauge>> FloatGauge(const std::string& name,
                                                                const std::string& description) override {
    auto f = MakeFamily(name, description, Kind::FloatGauge);
    if (!f) return core::Fail(f.error());
    return std::make_shared<GaugeAdapter>(*f);
  }
  core::Result<std::shared_ptr<metrics::IntGauge>> IntGauge(const std::string& name,
                                                            const std::string& description) override {
    auto f = MakeFamily(name, description, Kind::IntGauge);
    if (!f) return core::Fail(f.error());
    return std::make_shared<GaugeAdapter>(*f);
  }
  core::Result<std::shared_ptr<metrics::FloatHist>> FloatHist(const std::string& name, const std::string& description,
                                                              std::vector<double> buckets) override {
    // Bounds must rise strictly, since Observe stops at the first one that fits: {1, 1} is
    // refused. An empty list is allowed and leaves just the "+Inf" bucket.
    for (size_t i = 0; i < buckets.size(); ++i)
      if (std::isnan(buckets[i]) || (i > 0 && !(buckets[i - 1] < buckets[i])))
        return core::Fail(core::Errorf("histogram {}: bucket boundaries must be increasing", name));
    auto f = MakeFamily(name, description, Kind::FloatHist, std::move(buckets));
    if (!f) return core::Fail(f.error());
    return std::make_shared<HistAdapter>(*f);
  }

  http::Handler MetricsHandler() override {
    auto self = shared_from_this();
    http::Handler raw = [self](http::ResponseWriter& w, http::Request&) {
      std::string body;
      if (self->cfg_.reader) body = self->registry_.Expose();
      if (self->cfg_.withGoStat) body += RuntimeExposition();
      w.Header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
      w.WriteHeader(200);
      (void)w.Write(body);
    };
    // The raw text holds runtime families under their own names; the filter puts the service name
    // in front of them or drops them.
    return FilteredHandler(std::move(raw), cfg_.serviceName, cfg_.withGoStat);
  }

 private:
  std::string FullName(const std::string& name) const {
    return cfg_.serviceName.empty() ? name : cfg_.serviceName + "_" + name;
  }

  core::Result<std::shared_ptr<metrics::Family>> MakeFamily(const std::string& name, const std::string& description,
                                                        Kind kind, std::vector<double> bounds = {}) {
    std::string full = FullName(name);
    // Checks the full name, so the service name counts towards the 255 characters and supplies the
    // first letter.
    if (!ValidInstrumentName(full)) return core::Fail(core::Errorf("invalid instrument name: {}", core::Quote(full)));
    std::string exposed = SanitizeName(full);
    if (IsCounter(kind)) {
      constexpr std::string_view suffix = "_total";
      // An existing suffix is removed before it is added, so "hits" and "hits_total" are both
      // exposed as "hits_total" and meet in the same family.
      if (exposed.size() >= suffix.size() && exposed.compare(exposed.size() - suffix.size(), suffix.size(), suffix) == 0)
        exposed.resize(exposed.size() - suffix.size());
      exposed += suffix;
    }
    return registry_.Get(exposed, description, kind, std::move(bounds));
  }

  core::Error Observe(const std::string& name, const std::string& description, Kind kind,
                      std::function<double()> fn) {
    auto f = MakeFamily(name, description, kind);
    if (!f) return f.error();
    // The callback does not own the family; the registry's map keeps it alive.
    std::weak_ptr<metrics::Family> weak = *f;
    // Registering a name twice adds a second callback for the same family. They run in order of
    // registration, so the later one decides the value shown.
    registry_.OnCollect([weak, fn = std::move(fn)] {
      auto fam = weak.lock();
      if (!fam) return;
      try {
        fam->Set({}, fn());
      } catch (const std::exception& e) {
        // Drops the last good value, so a failing callback makes the metric vanish instead of
        // showing a stale number. As the exception stops here, the other families are still
        // exposed.
        fam->Clear();
        Handle(core::Errorf("callback of {} failed: {}", fam->Name(), e.what()));
      } catch (...) {
        fam->Clear();
        Handle(core::Errorf("callback of {} failed", fam->Name()));
      }
    });
    return {};
  }

  void Record(const http::Request& r, int status, std::chrono::steady_clock::time_point start) {
    // The steady clock is immune to changes of the wall clock. Nanoseconds become seconds:
    // 1500000000 is recorded as 1.5.
    double elapsed =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                                .count()) /
        1e9;
    // The pattern groups requests to one route under one label value. Without a pattern the raw
    // target is used, so each distinct target makes its own series.
    std::string url = r.RoutePattern().empty() ? r.target : r.RoutePattern();
    if (cfg_.skipPatterns.count(url)) return;
    core::Context ctx = r.Context();
    request_time_->Add(ctx, elapsed, {NewAttr("method", r.method), NewAttr("url", url)});
    // The status code is a label of the counter alone; the time histogram covers all codes of a
    // route together.
    request_->Add(ctx, int64_t{1},
                  {NewAttr("method", r.method), NewAttr("url", url), NewAttr("code", std::to_string(status))});
  }

  MeterConfig cfg_;
  Registry registry_;
  std::shared_ptr<metrics::IntCounter> request_;
  std::shared_ptr<metrics::FloatHist> request_time_;
};

}  // namespace

core::Result<MeterPtr> New(const std::vector<Option>& options) {
  MeterConfig cfg;
  // Options apply in order, and the first one that fails ends the construction.
  for (const auto& opt : options)
    if (auto err = opt(cfg)) return core::Fail(err);
  auto m = std::make_shared<MeterImpl>(std::move(cfg));
  if (auto err = m->Init()) return core::Fail(err);
  return MeterPtr(m);
}

void SetLogger(logger::LoggerPtr log) {
  std::lock_guard lock(handler_mu);
  // A null logger turns the reporting off, as Handle then has nowhere to write.
  handler_log = std::move(log);
}

void Handle(const core::Error& err) {
  // A missing reader is passed over silently, and so is an empty error.
  if (!err || core::Is(err, ErrReaderNotRegistered)) return;
  logger::LoggerPtr log;
  {
    std::lock_guard lock(handler_mu);
    // The pointer is copied so that the entry is written without the lock; a slow logger then does
    // not hold up SetLogger or other reporters.
    log = handler_log;
  }
  if (log) log->Errorw("opentelemetry error", "error", err);
}

}  // namespace vvz::metrics
