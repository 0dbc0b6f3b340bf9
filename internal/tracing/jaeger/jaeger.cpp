/*
 * Carries a span's position across processes in one header of four colon-separated fields. Inject
 * writes it from the context's span; Extract reads it back and returns a context marked as coming
 * from a remote side, or the one shared error. The parent field is written as 0 and ignored on
 * reading.
 */
#include "internal/tracing/jaeger/jaeger.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "internal/tracing/span_context.h"

namespace vvz::tracing::jaeger {
namespace {

// Empty fields are kept, so "a::b:" gives four, the second and last empty; Extract relies on this
// for its count. The views point into s, which must outlive them.
std::vector<std::string_view> SplitColons(std::string_view s) {
  std::vector<std::string_view> out;
  size_t from = 0;
  for (;;) {
    size_t at = s.find(':', from);
    out.push_back(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}

// A base-16 signed 64-bit integer, as the flags field is written.
std::optional<int64_t> ParseFlags(std::string_view text) {
  std::string s(text);
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  if (i == s.size()) return std::nullopt;
  // Needed because strtoll itself would skip leading spaces and take a "0x" prefix.
  for (size_t k = i; k < s.size(); k++)
    if (!std::isxdigit(static_cast<unsigned char>(s[k]))) return std::nullopt;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would look
  // like a failure.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 16);
  if (errno == ERANGE || end != s.c_str() + s.size()) return std::nullopt;
  return static_cast<int64_t>(v);
}

}  // namespace

std::shared_ptr<Jaeger> New() { return std::make_shared<Jaeger>(); }

void Jaeger::Inject(const core::Context& ctx, StringMap& carrier) const {
  auto sc = SpanContextFromContext(ctx);
  if (!sc || !sc->IsValid()) return;
  carrier.Set(header_name_, fmt::format("{}:{}:0:{:x}", sc->TraceIDHex(), sc->SpanIDHex(), sc->flags & 1));
}

core::Result<core::Context> Jaeger::Extract(const core::Context& ctx, const StringMap& carrier) const {
  auto fail = [] { return core::Fail(ErrTraceExtract); };
  std::string value = carrier.Get(header_name_);
  if (value.empty()) return fail();
  auto fields = SplitColons(value);
  if (fields.size() != 4) return fail();
  SpanContext sc;
  sc.remote = true;
  // An empty id is not refused at once: it keeps the default value and is left to the IsValid
  // check at the end.
  if (!fields[0].empty()) {
    std::string trace(fields[0]);
    if (trace.size() == 16) trace = "0000000000000000" + trace;
    else if (trace.size() != 32) return fail();
    auto id = ParseLowerHex<16>(trace);
    if (!id) return fail();
    sc.trace_id = *id;
  }
  if (!fields[1].empty()) {
    auto id = ParseLowerHex<8>(fields[1]);
    if (!id) return fail();
    sc.span_id = *id;
  }
  if (!fields[3].empty()) {
    auto flags = ParseFlags(fields[3]);
    if (!flags) return fail();
    // Only the lowest bit counts: 3 and -1 mean sampled, fe does not. An empty field skips this.
    sc.flags = (*flags & 1) ? 1 : 0;
  }
  if (!sc.IsValid()) return fail();
  return ContextWithSpanContext(ctx, sc);
}

}  // namespace vvz::tracing::jaeger
