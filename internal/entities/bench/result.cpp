/*
 * Extracts the figures from a pgbench report, combines those of several nodes into a summary, and
 * fills in the placeholders of a schema text. NewResult locates each figure by the label in front
 * of it, converts it strictly and keeps the whole report beside the numbers. PGBenchResult then
 * works on the collected results: Output computes the summary, and FullOutput puts the raw reports
 * ahead of it.
 */
#include "internal/entities/bench/result.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "internal/core/format.h"

namespace vvz::entities::bench {
namespace {

// Signs and exponents are not accepted, so a number ends at the first such character.
bool IsNumberChar(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// The run of digits and points right after the first occurrence of prefix
// that has one; empty when there is none.
std::string_view FindNumber(std::string_view text, std::string_view prefix) {
  size_t from = 0;
  while (true) {
    auto at = text.find(prefix, from);
    if (at == std::string_view::npos) return {};
    size_t start = at + prefix.size();
    size_t end = start;
    while (end < text.size() && IsNumberChar(text[end])) ++end;
    if (end > start) return text.substr(start, end - start);
    // An occurrence without a number behind it is skipped, and the search goes on one character
    // further.
    from = at + 1;
  }
}

core::Result<int64_t> ParseWhole(std::string_view s) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return core::Fail(core::Errorf("strconv.Atoi: parsing {}: value out of range", core::Quote(s)));
  }
  // from_chars stops at the first character it cannot use and still reports success, so the end
  // position is checked too: "60.5" would otherwise pass as 60.
  if (ec != std::errc() || ptr != s.data() + s.size()) {
    return core::Fail(core::Errorf("strconv.Atoi: parsing {}: invalid syntax", core::Quote(s)));
  }
  return v;
}

core::Result<double> ParseReal(std::string_view s) {
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) {
    return core::Fail(core::Errorf("strconv.ParseFloat: parsing {}: invalid syntax", core::Quote(s)));
  }
  return v;
}

// The search resumes behind the inserted text, so a replacement is not scanned again. The searched
// text must not be empty, or the loop would not end.
std::string Replace(std::string text, std::string_view what, std::string_view with) {
  size_t at = 0;
  while ((at = text.find(what, at)) != std::string::npos) {
    text.replace(at, what.size(), with);
    at += with.size();
  }
  return text;
}

}  // namespace

// A figure missing from the report keeps its default, while one that is present but malformed
// fails the whole parse.
core::Result<Result> NewResult(std::string_view report) {
  Result r;
  if (auto s = FindNumber(report, "duration: "); !s.empty()) {
    auto v = ParseWhole(s);
    if (!v) return core::Fail(core::Errorw(v.error(), "cannot parse duration: {}", v.error()));
    r.Duration = *v;
  }
  if (auto s = FindNumber(report, "number of transactions actually processed: "); !s.empty()) {
    auto v = ParseWhole(s);
    // The value was parsed as 64 bits but is stored as an int. A count of 3000000000 parses and is
    // refused here, so the cast below cannot change it.
    if (v && (*v > INT32_MAX || *v < INT32_MIN)) {
      v = core::Fail(core::Errorf("strconv.Atoi: parsing {}: value out of range", core::Quote(s)));
    }
    if (!v) return core::Fail(core::Errorw(v.error(), "cannot parse transactions: {}", v.error()));
    r.Transactions = static_cast<int>(*v);
  }
  struct Real {
    std::string_view prefix;
    const char* what;
    // A pointer to member lets one loop fill three different fields.
    double Result::*field;
  } reals[] = {
      {"latency average = ", "average latency", &Result::AverageLatency},
      {"latency stddev = ", "latency std dev", &Result::StdDevLatency},
      {"tps = ", "tps", &Result::TPS},
  };
  for (const auto& item : reals) {
    if (auto s = FindNumber(report, item.prefix); !s.empty()) {
      auto v = ParseReal(s);
      if (!v) return core::Fail(core::Errorw(v.error(), "cannot parse {}: {}", item.what, v.error()));
      r.*item.field = *v;
    }
  }
  // The report is copied because the view may not outlive the caller's text.
  r.Output = std::string(report);
  return r;
}

std::string PGBenchResult::Output() const {
  std::string out;
  for (const auto& r : results_) {
    out += fmt::format("Node {}: TPS {:.1f} tps, latency {:.3f} ms, stddev {:.3f}\n", r.Node, r.TPS, r.AverageLatency,
                       r.StdDevLatency);
  }
  out += "\n";
  // The sum is 64 bits wide, so adding up the nodes' int counts does not overflow an int.
  int64_t transactions = 0;
  for (const auto& r : results_) transactions += r.Transactions;
  out += fmt::format("Duration: {}\n", results_.empty() ? 0 : results_.back().Duration);
  out += fmt::format("Number of transactions actually processed: {}\n", transactions);
  // Returning here also avoids dividing by zero nodes below.
  if (results_.empty()) return out;
  double n = static_cast<double>(results_.size());
  double lat = 0, tps = 0;
  for (const auto& r : results_) {
    lat += r.AverageLatency;
    tps += r.TPS;
  }
  lat /= n;
  double var = 0;
  for (const auto& r : results_) {
    // Averages 10 and 20 with deviations 1 and 3 have the mean 15 and give ((1 + 25) + (9 + 25)) /
    // 2 = 30, whose root is 5.477. Each node weighs the same, whatever its transaction count.
    var += r.StdDevLatency * r.StdDevLatency + (r.AverageLatency - lat) * (r.AverageLatency - lat);
  }
  out += fmt::format("Overall avg latency: {:.3f} ms\n", lat);
  out += fmt::format("Overall latency stddev: {:.3f}\n", std::sqrt(var / n));
  out += fmt::format("Overall TPS: {:.1f} tps\n", tps);
  return out;
}

std::string PGBenchResult::FullOutput() const {
  std::string out;
  for (const auto& r : results_) out += r.Output + "\n";
  out += "\n";
  out += Output();
  return out;
}

std::string Schema::WithPartitions(int partitions) const {
  return Replace(text_, "{{partitions}}", std::to_string(partitions == 0 ? 50 : partitions));
}

std::string Schema::WithScale(int scale) const {
  // The type changes exactly at 20000: 19999 still gives integer.
  return Replace(text_, "{{aid_type}}", scale < 20000 ? "integer" : "bigint");
}

}  // namespace vvz::entities::bench
