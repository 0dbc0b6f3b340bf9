#pragma once
// The metric registry of one Meter and its Prometheus text exposition
// (format version 0.0.4): families sorted by name, series by label values,
// label names sorted, numbers in their shortest round-trip form.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/error.h"

namespace vvz::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;  // sorted by name, names unique

enum class Kind { IntCounter, FloatCounter, IntGauge, FloatGauge, FloatHist, IntObserved, FloatObserved };

std::string_view KindName(Kind kind);
bool IsCounter(Kind kind);
bool IsHistogram(Kind kind);

// One metric family: one instrument.
class Family {
 public:
  Family(std::string name, std::string help, Kind kind, std::vector<double> bounds);

  const std::string& Name() const { return name_; }
  const std::string& Help() const { return help_; }
  Kind GetKind() const { return kind_; }
  const std::vector<double>& Bounds() const { return bounds_; }

  void Add(const Labels& labels, double v);      // counters
  void Set(const Labels& labels, double v);      // gauges
  void Observe(const Labels& labels, double v);  // histograms
  void Clear();

  // Appends this family's exposition text to out (nothing when it has no series).
  void WriteText(std::string& out) const;

 private:
  struct Series {
    double value = 0;
    std::vector<uint64_t> buckets;  // per bound, not cumulative
    double sum = 0;
    uint64_t count = 0;
  };

  std::string name_;
  std::string help_;
  Kind kind_;
  std::vector<double> bounds_;
  mutable std::mutex mu_;
  std::map<Labels, Series> series_;
};

class Registry {
 public:
  // The family under name; a new one when absent. The same name with
  // another kind, description or buckets is an error.
  core::Result<std::shared_ptr<Family>> Get(const std::string& name, const std::string& help, Kind kind,
                                            std::vector<double> bounds = {});
  // Calls fn at every collection; it sets the family's value.
  void OnCollect(std::function<void()> fn);
  // Runs the collection callbacks, then writes every family.
  std::string Expose() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Family>> families_;
  std::vector<std::function<void()>> collectors_;
};

// Prometheus metric and label names: invalid characters become '_'.
std::string SanitizeName(std::string_view name);
std::string SanitizeLabel(std::string_view name);

std::string EscapeHelp(std::string_view s);
std::string EscapeLabelValue(std::string_view s);

}  // namespace vvz::metrics
