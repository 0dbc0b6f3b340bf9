#include "internal/pg/params/validator.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/format.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::pg::params {
namespace {

// Dotted names under other prefixes belong to other extensions.
const std::set<std::string, std::less<>> kCheckedPrefixes = {"postgres_fdw", "korvane", "blockwatch", "velha"};
const std::vector<std::string> kRequiredLibraries = {"postgres_fdw", "korvane", "velha"};
constexpr std::string_view kSizeUnits[] = {"kB", "MB", "GB", "TB", "B"};
constexpr std::string_view kTimeUnits[] = {"ns", "us", "ms", "s", "min", "h", "d"};
const std::set<std::string, std::less<>> kBoolValues = {"yes", "true", "1", "on", "no", "false", "0", "off"};

// Parameters that may not go below their current value, and the value
// assumed when a map does not name them.
const std::vector<std::pair<std::string, uint32_t>> kGuarded = {
    {"max_connections", 90}, {"max_worker_processes", 8}, {"max_prepared_transactions", 200}};

core::Error SyntaxError(std::string_view text) {
  return core::Errorf("parsing {}: invalid syntax", core::Quote(text));
}
core::Error RangeError(std::string_view text) {
  return core::Errorf("parsing {}: value out of range", core::Quote(text));
}

// Optional sign, then decimal digits only, in the 64-bit range.
core::Result<int64_t> ParseInt(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return core::Fail(SyntaxError(text));
  }
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(INT64_MAX);
  if (ec == std::errc::result_out_of_range || ptr != digits.data() + digits.size() ||
      magnitude > kMaxPositive + (negative ? 1 : 0)) {
    return core::Fail(RangeError(text));
  }
  if (negative) return magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

// Decimal digits only, in the 32-bit unsigned range.
core::Result<uint32_t> ParseUint32(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return core::Fail(SyntaxError(text));
  }
  uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return core::Fail(RangeError(text));
  return value;
}

// A floating-point number as the whole text. The server refuses NaN for
// real parameters, so it is no number here either.
core::Result<double> ParseReal(std::string_view text) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return core::Fail(SyntaxError(text));
  std::string copy(text);
  char* end = nullptr;
  errno = 0;
  double value = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size() || std::isnan(value)) return core::Fail(SyntaxError(text));
  if (errno == ERANGE && std::isinf(value)) return core::Fail(RangeError(text));
  return value;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Removes one size suffix, else one time suffix, when the parameter has a
// unit at all; which unit it has is not consulted.
std::string_view TrimUnit(const ConfigParameter& param, std::string_view value) {
  if (!param.Unit) return value;
  for (auto unit : kSizeUnits) {
    if (EndsWith(value, unit)) return value.substr(0, value.size() - unit.size());
  }
  for (auto unit : kTimeUnits) {
    if (EndsWith(value, unit)) return value.substr(0, value.size() - unit.size());
  }
  return value;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

core::Error ValidateEnum(const ConfigParameter& param, const std::string& value) {
  if (!param.Enumvals) return core::New("empty enum_vals");
  std::string possible;
  for (const auto& v : *param.Enumvals) {
    if (EqualFold(v, value)) return {};
    possible += "\n    • " + v;
  }
  return core::Errorf("invalid parameter enum value: {}\npossible values:{}", value, possible);
}

core::Error ValidateInteger(const ConfigParameter& param, const std::string& value) {
  auto stripped = TrimUnit(param, value);
  auto n = ParseInt(stripped);
  if (!n) return core::Errorw(n.error(), "failed to parse integer {}: {}", stripped, n.error());
  if (param.Unit) return {};
  if (param.MinVal) {
    auto min = ParseInt(*param.MinVal);
    if (!min) return core::Errorw(min.error(), "failed to parse integer minval {}: {}", *param.MinVal, min.error());
    if (*n < *min) return core::Errorf("param must be greater than min value {}", *param.MinVal);
  }
  if (param.MaxVal) {
    auto max = ParseInt(*param.MaxVal);
    if (!max) return core::Errorw(max.error(), "failed to parse integer maxval {}: {}", *param.MaxVal, max.error());
    if (*n > *max) return core::Errorf("param must be less than max value {}", *param.MaxVal);
  }
  return {};
}

core::Error ValidateReal(const ConfigParameter& param, const std::string& value) {
  auto stripped = TrimUnit(param, value);
  auto x = ParseReal(stripped);
  if (!x) return core::Errorw(x.error(), "failed to parse real {}: {}", stripped, x.error());
  if (param.Unit) return {};
  if (param.MinVal) {
    auto min = ParseReal(*param.MinVal);
    if (!min) return core::Errorw(min.error(), "failed to parse real minval {}: {}", *param.MinVal, min.error());
    if (*x < *min) return core::Errorf("param must be not less than min value {}", *param.MinVal);
  }
  if (param.MaxVal) {
    auto max = ParseReal(*param.MaxVal);
    if (!max) return core::Errorw(max.error(), "failed to parse real maxval {}: {}", *param.MaxVal, max.error());
    if (*x > *max) return core::Errorf("param must be not greater than max value {}", *param.MaxVal);
  }
  return {};
}

std::string_view TrimBlanks(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\n\r\v\f");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\n\r\v\f");
  return s.substr(b, e - b + 1);
}

}  // namespace

core::Error ValidateValue(const ConfigParameter& param, const std::string& value) {
  const std::string& type = param.Vartype;
  if (type == "bool") {
    if (!kBoolValues.contains(value)) return core::Errorf("invalid parameter bool value: {}", value);
    return {};
  }
  if (type == "enum") return ValidateEnum(param, value);
  if (type == "integer") return ValidateInteger(param, value);
  if (type == "real") return ValidateReal(param, value);
  if (type == "string") return {};
  return core::Errorf("unknown parameter type {}", type);
}

core::Error ValidateSharedPreloadLibraries(const core::Context& ctx, const std::string& value) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"shared_preload_libraries", value}});
  std::set<std::string, std::less<>> named;
  std::string_view rest = value;
  while (true) {
    size_t comma = rest.find(',');
    named.emplace(TrimBlanks(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  std::string missing;
  for (const auto& lib : kRequiredLibraries) {
    if (named.contains(lib)) continue;
    if (!missing.empty()) missing += ", ";
    missing += lib;
  }
  if (!missing.empty()) return span->SetError(core::Errorf("missing extensions: {}", missing));
  return {};
}

Validator::Validator(LoaderPtr loader) : log_(logger::silent::New()), loader_(std::move(loader)) {}

Validator& Validator::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}

std::shared_ptr<Validator> NewService(LoaderPtr loader) { return std::make_shared<Validator>(std::move(loader)); }

core::Error Validator::ValidatePgParameters(const core::Context& ctx, const Parameters& params) const {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  auto catalogue = loader_->Load(sctx);
  if (!catalogue) {
    log_->Errorw("make parameters schema", "error", catalogue.error());
    return span->SetError(catalogue.error());
  }
  for (const auto& [name, value] : params) {
    if (size_t dot = name.find('.'); dot != std::string::npos) {
      if (!kCheckedPrefixes.contains(std::string_view(name).substr(0, dot))) continue;
    }
    auto it = catalogue->find(name);
    if (it == catalogue->end()) return span->SetError(core::Errorf("invalid parameter {}", core::Quote(name)));
    if (auto err = ValidateValue(it->second, value)) {
      return span->SetError(core::Errorw(err, "validate parameter {} error: {}", core::Quote(name), err));
    }
    if (name == "shared_preload_libraries") {
      if (auto err = ValidateSharedPreloadLibraries(sctx, value)) {
        return span->SetError(core::Errorw(err, "validate shared_preload_libraries error: {}", err));
      }
    }
  }
  return {};
}

std::shared_ptr<NoDecreasingValidator> NewNoDecreasingValidator(entities::shard::ShardSpec current) {
  return std::make_shared<NoDecreasingValidator>(std::move(current));
}

namespace {

core::Result<uint32_t> PgParamValue(const core::Context& ctx, const Parameters* params, const std::string& name,
                                    uint32_t assumed) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  if (!params) return assumed;
  auto it = params->find(name);
  if (it == params->end()) return assumed;
  auto v = ParseUint32(it->second);
  if (!v) {
    return core::Fail(
        span->SetError(core::Errorw(v.error(), "failed to parse pg param {}: {}", core::Quote(name), v.error())));
  }
  return *v;
}

core::Error CheckParams(const core::Context& ctx, const Parameters* current, const Parameters& next) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  for (const auto& [name, assumed] : kGuarded) {
    auto prev = PgParamValue(sctx, current, name, assumed);
    if (!prev) return span->SetError(prev.error());
    auto now = PgParamValue(sctx, &next, name, assumed);
    if (!now) return span->SetError(now.error());
    if (*now < *prev) {
      return span->SetError(core::Errorw(
          ErrPgParametersValidate, "param {} cannot be less than prev value,\n\t\t\t \tprev value: {}, new value {}: {}",
          core::Quote(name), *prev, *now, ErrPgParametersValidate));
    }
  }
  return {};
}

}  // namespace

core::Error NoDecreasingValidator::ValidatePgParameters(const core::Context& ctx, const Parameters& params) const {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  const Parameters* current = currentSpec_.PGParameters ? &*currentSpec_.PGParameters : nullptr;
  if (auto err = CheckParams(sctx, current, params)) return span->SetError(err);
  return {};
}

}  // namespace vvz::pg::params
