/*
 * Stores metric values and prints them as Prometheus text. A Registry hands out one shared Family
 * per name; instruments then change that family directly, under its own mutex and without going
 * back to the registry. Expose runs the collection callbacks first, so that observed values are
 * fresh, and then lets the families print themselves. Names are written as given, so callers must
 * sanitize them beforehand; help texts and label values are escaped while printing.
 */
#include "internal/metrics/exposition.h"

#include "internal/core/float_text.h"
#include "internal/core/format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vvz::metrics {

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::IntCounter: return "integer counter";
    case Kind::FloatCounter: return "floating counter";
    case Kind::IntGauge: return "integer gauge";
    case Kind::FloatGauge: return "floating gauge";
    case Kind::FloatHist: return "floating histogram";
    case Kind::IntObserved: return "observable integer gauge";
    case Kind::FloatObserved: return "observable floating gauge";
  }
  // Reached just for a value outside the enum.
  return "";
}

// Samples as the exposition format writes them ("1e+06", "0.5", "+Inf").
std::string Float(double v) { return core::FormatFloat(v, 'g'); }

bool IsCounter(Kind kind) { return kind == Kind::IntCounter || kind == Kind::FloatCounter; }
bool IsHistogram(Kind kind) { return kind == Kind::FloatHist; }

namespace {
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

// Works byte by byte, so "9-a.b" becomes "_9_a_b" and a two-byte UTF-8 letter becomes two
// underscores. Different names can end up equal.
std::string SanitizeName(std::string_view name) {
  std::string out;
  for (char c : name) out += (IsAlpha(c) || IsDigit(c) || c == '_' || c == ':') ? c : '_';
  if (!out.empty() && IsDigit(out[0])) out = "_" + out;
  return out;
}

// Unlike metric names, label names may not hold a colon, and a leading digit gets "key_" in front:
// "1st" becomes "key_1st".
std::string SanitizeLabel(std::string_view name) {
  std::string out;
  for (char c : name) out += (IsAlpha(c) || IsDigit(c) || c == '_') ? c : '_';
  if (!out.empty() && IsDigit(out[0])) out = "key_" + out;
  return out;
}

// Help text is not quoted in the format, so double quotes stay as they are here but are escaped in
// label values.
std::string EscapeHelp(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string EscapeLabelValue(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '"') out += "\\\"";
    else out += c;
  }
  return out;
}

Family::Family(std::string name, std::string help, Kind kind, std::vector<double> bounds)
    : name_(std::move(name)), help_(std::move(help)), kind_(kind), bounds_(std::move(bounds)) {}

void Family::Add(const Labels& labels, double v) {
  std::lock_guard lock(mu_);
  // A label set seen for the first time starts at 0. The key is compared in order, so labels must
  // arrive sorted or one set would split into two series.
  series_[labels].value += v;
}

void Family::Set(const Labels& labels, double v) {
  std::lock_guard lock(mu_);
  series_[labels].value = v;
}

void Family::Observe(const Labels& labels, double v) {
  std::lock_guard lock(mu_);
  Series& s = series_[labels];
  // The buckets are sized at the first observation; with no bounds they stay empty and the loops
  // over bounds do nothing.
  if (s.buckets.empty()) s.buckets.assign(bounds_.size(), 0);
  for (size_t i = 0; i < bounds_.size(); ++i) {
    // A value counts in the first bucket that can hold it, its bound included. With bounds 0.1 and
    // 1, 0.5 goes to the second bucket and 7 to none, showing up in sum and count alone.
    if (v <= bounds_[i]) {
      s.buckets[i]++;
      break;
    }
  }
  s.sum += v;
  s.count++;
}

// Without series WriteText prints nothing, so the family disappears from the output until a value
// is recorded again.
void Family::Clear() {
  std::lock_guard lock(mu_);
  series_.clear();
}

namespace {
// The extra pair goes last and unescaped, which suits its one use, the numeric "le" bound of a
// bucket.
void WriteLabels(std::string& out, const Labels& labels, std::string_view extra_name = {},
                 std::string_view extra_value = {}) {
  if (labels.empty() && extra_name.empty()) return;
  out += '{';
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) out += ',';
    first = false;
    out += k;
    out += "=\"";
    out += EscapeLabelValue(v);
    out += '"';
  }
  if (!extra_name.empty()) {
    if (!first) out += ',';
    out += extra_name;
    out += "=\"";
    out += extra_value;
    out += '"';
  }
  out += '}';
}
}  // namespace

void Family::WriteText(std::string& out) const {
  std::lock_guard lock(mu_);
  if (series_.empty()) return;
  std::string_view type = IsCounter(kind_) ? "counter" : IsHistogram(kind_) ? "histogram" : "gauge";
  out += "# HELP " + name_ + " " + EscapeHelp(help_) + "\n";
  out += "# TYPE " + name_ + " " + std::string(type) + "\n";
  for (const auto& [labels, s] : series_) {
    if (!IsHistogram(kind_)) {
      out += name_;
      WriteLabels(out, labels);
      out += ' ' + Float(s.value) + '\n';
      continue;
    }
    // Buckets are stored separately, but the format wants running totals: stored counts 1 and 1
    // are printed as 1 and 2.
    uint64_t cumulative = 0;
    for (size_t i = 0; i < bounds_.size(); ++i) {
      cumulative += s.buckets[i];
      out += name_ + "_bucket";
      WriteLabels(out, labels, "le", Float(bounds_[i]));
      out += ' ' + Float(static_cast<double>(cumulative)) + '\n';
    }
    // Uses the count and not the running total, because values above the last bound are in no
    // bucket.
    out += name_ + "_bucket";
    WriteLabels(out, labels, "le", "+Inf");
    out += ' ' + Float(static_cast<double>(s.count)) + '\n';
    out += name_ + "_sum";
    WriteLabels(out, labels);
    out += ' ' + Float(s.sum) + '\n';
    out += name_ + "_count";
    WriteLabels(out, labels);
    out += ' ' + Float(static_cast<double>(s.count)) + '\n';
  }
}

core::Result<std::shared_ptr<Family>> Registry::Get(const std::string& name, const std::string& help, Kind kind,
                                                    std::vector<double> bounds) {
  // Lookup and insertion share one lock, so two callers asking for a new name get the same family.
  std::lock_guard lock(mu_);
  auto it = families_.find(name);
  if (it != families_.end()) {
    const auto& f = it->second;
    if (f->GetKind() != kind || f->Help() != help || f->Bounds() != bounds)
      return core::Fail(core::Errorf("metric {} is already registered as a {} with description {}", name,
                                     KindName(f->GetKind()), core::Quote(f->Help())));
    return f;
  }
  auto f = std::make_shared<Family>(name, help, kind, std::move(bounds));
  families_.emplace(name, f);
  return f;
}

void Registry::OnCollect(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  collectors_.push_back(std::move(fn));
}

// The lists are copied under the lock and the callbacks run without it, because a callback that
// called back into the registry would otherwise block on the same mutex. A family created during
// such a callback first appears in the following exposition.
std::string Registry::Expose() const {
  std::vector<std::function<void()>> collectors;
  std::vector<std::shared_ptr<Family>> families;
  {
    std::lock_guard lock(mu_);
    collectors = collectors_;
    for (const auto& [_, f] : families_) families.push_back(f);
  }
  for (const auto& c : collectors) c();
  std::string out;
  for (const auto& f : families) f->WriteText(out);
  return out;
}

}  // namespace vvz::metrics
