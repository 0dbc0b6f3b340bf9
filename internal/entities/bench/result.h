#pragma once
// The result of pgbench on one node, the combined report over all nodes,
// and the placeholders of the benchmark schema scripts.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace vvz::entities::bench {

struct Result {
  std::string Node;  // set by the caller
  int64_t Duration = 0;  // whole seconds
  int Transactions = 0;
  double AverageLatency = 0;  // ms
  double StdDevLatency = 0;   // ms
  double TPS = 0;
  std::string Output;  // the node's whole report
};

// Reads one node's final report; items it lacks stay 0.
core::Result<Result> NewResult(std::string_view report);

class PGBenchResult {
 public:
  PGBenchResult() = default;
  explicit PGBenchResult(std::vector<Result> results) : results_(std::move(results)) {}
  std::vector<Result>& Results() { return results_; }
  const std::vector<Result>& Results() const { return results_; }

  // The combined report: a line per node, then the totals.
  std::string Output() const;
  // Every node's report, then the combined report.
  std::string FullOutput() const;

 private:
  std::vector<Result> results_;
};

// The text of a benchmark schema script.
class Schema {
 public:
  explicit Schema(std::string text) : text_(std::move(text)) {}
  // Every "{{partitions}}" replaced by the count (0 means 50).
  std::string WithPartitions(int partitions) const;
  // Every "{{aid_type}}" replaced: "integer" below scale 20000, else "bigint".
  std::string WithScale(int scale) const;
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace vvz::entities::bench
