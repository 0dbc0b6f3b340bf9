/*
 * Decides whether a set of server parameters may be applied, in two independent ways. Validator
 * gets a catalogue from its loader and checks values by the type listed there, numbers after
 * conversion to the parameter's own unit; a preload library list must also name the required
 * libraries. NoDecreasingValidator needs no catalogue and compares a few guarded numbers with the
 * shard spec given at construction. Both stop at the first failure and return it wrapped, so that
 * the cause stays recognisable. Neither changes its own members while validating.
 */
#include "internal/pg/params/validator.h"

#include <cerrno>
#include <charconv>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <optional>
#include <cstdlib>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/format.h"
#include "internal/core/strings.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::pg::params {
namespace {

// Dotted names under other prefixes belong to other extensions.
const std::set<std::string, std::less<>> kCheckedPrefixes = {"postgres_fdw", "korvane", "blockwatch", "velha"};
// The order here is the order in which missing names are listed in the error.
const std::vector<std::string> kRequiredLibraries = {"postgres_fdw", "korvane", "velha"};
// Compared exactly, so "ON" or "True" is refused, unlike enum values, where case does not matter.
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
  // Checked before from_chars so that stray characters, a second sign or a lone "-" give a syntax
  // error, which leaves range as the one way the conversion below can fail.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return core::Fail(SyntaxError(text));
  }
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(INT64_MAX);
  // A negative number may be one larger in magnitude than a positive one: 9223372036854775808
  // passes with a minus sign and is out of range without it.
  if (ec == std::errc::result_out_of_range || ptr != digits.data() + digits.size() ||
      magnitude > kMaxPositive + (negative ? 1 : 0)) {
    return core::Fail(RangeError(text));
  }
  // The smallest value is returned by name because its magnitude does not fit in int64_t and could
  // not be cast and then negated.
  if (negative) return magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

// Decimal digits only, in the 32-bit unsigned range.
core::Result<uint32_t> ParseUint32(std::string_view text) {
  // Signs, blanks and units are all refused: "+100", "100 " and "1kB" are syntax errors.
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
  // strtod would skip leading blanks, and an empty text would pass the end check below with the
  // value 0, so both are turned away first.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return core::Fail(SyntaxError(text));
  std::string copy(text);
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE has to
  // be wiped.
  errno = 0;
  double value = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size() || std::isnan(value)) return core::Fail(SyntaxError(text));
  // ERANGE is also reported for numbers too close to zero; those are accepted as the tiny value or
  // zero that strtod returns.
  if (errno == ERANGE && std::isinf(value)) return core::Fail(RangeError(text));
  return value;
}

// A unit and its size in the base of its kind (bytes or milliseconds).
struct UnitSize {
  std::string_view name;
  double size;
};
// Largest first, as the server's tables go: a fractional value is rounded
// to a whole number of the next smaller unit.
constexpr UnitSize kMemoryUnits[] = {
    {"TB", 1024.0 * 1024 * 1024 * 1024}, {"GB", 1024.0 * 1024 * 1024}, {"MB", 1024.0 * 1024}, {"kB", 1024.0}, {"B", 1.0}};
// Order matters here too: ParseWithUnit takes the entry after a match as the next smaller unit.
// The last entry has none, so its values are not rounded.
constexpr UnitSize kTimeUnits[] = {{"d", 1000.0 * 60 * 60 * 24}, {"h", 1000.0 * 60 * 60}, {"min", 1000.0 * 60},
                                    {"s", 1000.0},                {"ms", 1.0},                {"us", 1.0 / 1000}};
constexpr const char* kMemoryHint = "valid units for this parameter are \"B\", \"kB\", \"MB\", \"GB\", and \"TB\"";
constexpr const char* kTimeHint = "valid units for this parameter are \"us\", \"ms\", \"s\", \"min\", \"h\", and \"d\"";

// isspace is undefined for negative values other than EOF, hence the cast for bytes above 127.
bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The parameter's own unit as the catalogue gives it ("kB", "8kB", "MB",
// "ms", "s", "min", ...): its kind and its size in that kind's base.
struct BaseUnit {
  bool memory = false;
  double size = 0;
};
// Splits off a leading count and looks up the rest: "8kB" gives factor 8 and a size of 8192 bytes,
// while "min" gives 60000 milliseconds. The two tables share no name, so the order of the lookups
// does not matter. An unknown name gives none.
std::optional<BaseUnit> ParseBaseUnit(std::string_view unit) {
  double factor = 1;
  size_t digits = 0;
  while (digits < unit.size() && std::isdigit(static_cast<unsigned char>(unit[digits]))) ++digits;
  if (digits > 0) {
    factor = std::strtod(std::string(unit.substr(0, digits)).c_str(), nullptr);
    unit.remove_prefix(digits);
  }
  for (const auto& u : kMemoryUnits) {
    if (u.name == unit) return BaseUnit{true, factor * u.size};
  }
  for (const auto& u : kTimeUnits) {
    if (u.name == unit) return BaseUnit{false, factor * u.size};
  }
  return std::nullopt;
}

// A number as the server reads a parameter value: an integer (decimal,
// 0x hexadecimal or 0 octal) or, for a fraction or exponent, a floating
// point number; blanks may stand between it and a unit, which must be one
// of the parameter's kind (units are case-sensitive) and converts the
// value to the parameter's own unit. Without a unit of its own a
// parameter takes none.
core::Result<double> ParseWithUnit(const ConfigParameter& param, const std::string& value, bool integer) {
  const char* text = value.c_str();
  char* end = nullptr;
  double number = 0;
  errno = 0;
  if (integer) {
    // Base 0 makes strtol tell the notation from the prefix: "0x10" is 16 and "010" is 8.
    long n = std::strtol(text, &end, 0);
    number = static_cast<double>(n);
    // strtol stops at the point of "1.5" and at the exponent of "1e3", and it overflows on very
    // long numbers. In these cases the text is read again from the start as floating point, with
    // errno cleared so that the first attempt's ERANGE does not count below.
    if (*end == '.' || *end == 'e' || *end == 'E' || errno == ERANGE) {
      errno = 0;
      number = std::strtod(text, &end);
    }
  } else {
    number = std::strtod(text, &end);
  }
  // end still at the start means that no number was found.
  if (end == text || std::isnan(number)) return core::Fail(SyntaxError(value));
  if (errno == ERANGE) return core::Fail(RangeError(value));
  while (*end && IsBlank(*end)) ++end;
  // A bare number is taken to be in the parameter's own unit already, so it needs no conversion.
  if (*end == '\0') return number;
  std::optional<BaseUnit> base = param.Unit ? ParseBaseUnit(*param.Unit) : std::nullopt;
  // Reached with text left after the number, which cannot be a unit when the parameter has none or
  // has one that neither table knows.
  if (!base) return core::Fail(SyntaxError(value));
  std::string_view rest(end);
  size_t len = 0;
  while (len < rest.size() && !IsBlank(rest[len])) ++len;
  std::string_view unit = rest.substr(0, len);
  std::string_view after = rest.substr(len);
  const char* hint = base->memory ? kMemoryHint : kTimeHint;
  // Blanks may follow the unit but nothing else may: "1 kB " is read and "1 kB x" is refused.
  if (after.find_first_not_of(" \t\n\r\v\f") != std::string_view::npos) {
    return core::Fail(core::Errorf("invalid value {}: {}", core::Quote(value), hint));
  }
  const auto* table = base->memory ? std::begin(kMemoryUnits) : std::begin(kTimeUnits);
  const auto* tableEnd = base->memory ? std::end(kMemoryUnits) : std::end(kTimeUnits);
  for (const auto* u = table; u != tableEnd; ++u) {
    if (u->name != unit) continue;
    // From the given unit to the base of its kind and on to the parameter's unit: "16MB" for a
    // parameter in 8kB is 16 * 1048576 / 8192 = 2048.
    double converted = number * u->size / base->size;
    if (u + 1 != tableEnd) {
      double step = (u + 1)->size / base->size;
      // Rounds to whole steps of the next smaller unit. For "1.5kB" and a parameter in kB the step
      // is 1/1024, so 1536 whole bytes give 1.5 again; making that a whole number is left to
      // ValidateInteger.
      converted = std::rint(converted / step) * step;
    }
    return converted;
  }
  // The number was read, but its unit is not in the table of the parameter's kind, such as "5min"
  // for a memory size or "5KB" with the wrong case.
  return core::Fail(core::Errorf("invalid unit {} in {}: {}", core::Quote(unit), core::Quote(value), hint));
}

// A bound as the catalogue gives it, shown with the parameter's unit.
std::string BoundText(const ConfigParameter& param, const std::string& bound) {
  return param.Unit ? bound + " " + *param.Unit : bound;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Unequal lengths are ruled out first, which lets the loop index both texts by a's length.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

core::Error ValidateEnum(const ConfigParameter& param, const std::string& value) {
  // A missing list is an error in the catalogue entry and not in the value, so it gets a message
  // of its own.
  if (!param.Enumvals) return core::New("empty enum_vals");
  std::string possible;
  for (const auto& v : *param.Enumvals) {
    if (EqualFold(v, value)) return {};
    // The list for the message is built during the search and dropped when a later entry matches.
    possible += "\n    • " + v;
  }
  return core::Errorf("invalid parameter enum value: {}\npossible values:{}", value, possible);
}

// Integers and reals are read as the server reads them at start-up, units
// included, and checked against the bounds in the parameter's own unit:
// a value the server would refuse (and not start with) is refused here.
core::Error ValidateInteger(const ConfigParameter& param, const std::string& value) {
  auto parsed = ParseWithUnit(param, value, true);
  if (!parsed) return core::Errorw(parsed.error(), "failed to parse integer {}: {}", value, parsed.error());
  // Rounds in the parameter's own unit, with halves going to the even neighbour in the default
  // rounding mode: 1.5 becomes 2 and 2.5 also becomes 2.
  double rounded = std::rint(*parsed);
  // Checked while still a double, because casting a floating-point number that does not fit the
  // integer type is undefined.
  if (rounded > INT32_MAX || rounded < INT32_MIN) {
    auto err = RangeError(value);
    return core::Errorw(err, "failed to parse integer {}: {}", value, err);
  }
  const auto n = static_cast<int64_t>(rounded);
  if (param.MinVal) {
    auto min = ParseInt(*param.MinVal);
    if (!min) return core::Errorw(min.error(), "failed to parse integer minval {}: {}", *param.MinVal, min.error());
    // A value equal to the bound passes: with a minval of 64, 64 is accepted and 63 refused. The
    // same goes for the maximum below.
    if (n < *min) return core::Errorf("param must be greater than min value {}", BoundText(param, *param.MinVal));
  }
  if (param.MaxVal) {
    auto max = ParseInt(*param.MaxVal);
    if (!max) return core::Errorw(max.error(), "failed to parse integer maxval {}: {}", *param.MaxVal, max.error());
    if (n > *max) return core::Errorf("param must be less than max value {}", BoundText(param, *param.MaxVal));
  }
  return {};
}

core::Error ValidateReal(const ConfigParameter& param, const std::string& value) {
  auto x = ParseWithUnit(param, value, false);
  if (!x) return core::Errorw(x.error(), "failed to parse real {}: {}", value, x.error());
  if (param.MinVal) {
    // Bounds are read as plain numbers without units, so one that carries a unit fails as a parse
    // error of the bound.
    auto min = ParseReal(*param.MinVal);
    if (!min) return core::Errorw(min.error(), "failed to parse real minval {}: {}", *param.MinVal, min.error());
    if (*x < *min) return core::Errorf("param must be not less than min value {}", BoundText(param, *param.MinVal));
  }
  if (param.MaxVal) {
    auto max = ParseReal(*param.MaxVal);
    if (!max) return core::Errorw(max.error(), "failed to parse real maxval {}: {}", *param.MaxVal, max.error());
    if (*x > *max) return core::Errorf("param must be not greater than max value {}", BoundText(param, *param.MaxVal));
  }
  return {};
}

}  // namespace

// Picks the check by the catalogue's type name. Strings pass whatever they hold, and a type not
// named here is refused rather than let through.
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
    // For the last name comma is npos, and substr then takes all that is left. Names are trimmed,
    // so "korvane, velha" gives two clean names, and an empty value gives one empty name, which
    // leaves the required libraries missing.
    named.emplace(core::TrimSpace(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  std::string missing;
  for (const auto& lib : kRequiredLibraries) {
    if (named.contains(lib)) continue;
    if (!missing.empty()) missing += ", ";
    missing += lib;
  }
  // Reports the missing libraries together, so one round is enough to correct the value.
  if (!missing.empty()) return span->SetError(core::Errorf("missing extensions: {}", missing));
  return {};
}

Validator::Validator(LoaderPtr loader) : log_(logger::silent::New()), loader_(std::move(loader)) {}

Validator& Validator::WithLogger(logger::LoggerPtr log) {
  // A null logger keeps the silent one, so log_ can be used without a check.
  if (log) log_ = std::move(log);
  return *this;
}

std::shared_ptr<Validator> NewService(LoaderPtr loader) { return std::make_shared<Validator>(std::move(loader)); }

core::Error Validator::ValidatePgParameters(const core::Context& ctx, const Parameters& params) const {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  // Loaded even when params is empty, so a failing loader fails any call. The catalogue is asked
  // for once per call; keeping it between calls is up to the loader.
  auto catalogue = loader_->Load(sctx);
  if (!catalogue) {
    log_->Errorw("make parameters schema", "error", catalogue.error());
    return span->SetError(catalogue.error());
  }
  for (const auto& [name, value] : params) {
    if (size_t dot = name.find('.'); dot != std::string::npos) {
      // The part before the first dot decides: a name such as "other.setting" is skipped without a
      // look at its value, while "korvane.setting" must be in the catalogue under its full name.
      if (!kCheckedPrefixes.contains(std::string_view(name).substr(0, dot))) continue;
    }
    auto it = catalogue->find(name);
    if (it == catalogue->end()) return span->SetError(core::Errorf("invalid parameter {}", core::Quote(name)));
    if (auto err = ValidateValue(it->second, value)) {
      return span->SetError(core::Errorw(err, "validate parameter {} error: {}", core::Quote(name), err));
    }
    // Runs when the map names the parameter; leaving it out is not an error here.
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
  // A missing map and a missing name both give the assumed value, so two sides that say nothing
  // compare as equal.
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
    // Equal values pass. If the current spec has max_connections at 100 and the new map leaves it
    // out, the new side counts as 90 and the change is refused; raising it to 120 passes.
    if (*now < *prev) {
      // Wraps ErrPgParametersValidate so that a caller can tell a forbidden decrease from a number
      // that failed to parse, which is returned without it.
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
  // Points into the stored spec, without a copy; null when the spec carries no parameters, in
  // which case the assumed values stand for the current ones.
  const Parameters* current = currentSpec_.PGParameters ? &*currentSpec_.PGParameters : nullptr;
  if (auto err = CheckParams(sctx, current, params)) return span->SetError(err);
  return {};
}

}  // namespace vvz::pg::params
