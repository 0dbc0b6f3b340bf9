/*
 * Stores a trace position in a context, finds it again and prints its identifiers as hexadecimal.
 * The setter and the getter meet through one key private to this code, so a value stored under
 * another key is not seen here.
 */
#include "internal/tracing/span_context.h"

#include <algorithm>

namespace vvz::tracing {
namespace {
// The key is this constant's address, not its value 0, so both functions must use this one object.
const int kSpanContextKey = 0;
}

bool SpanContext::IsValid() const {
  auto nonzero = [](uint8_t b) { return b != 0; };
  return std::any_of(trace_id.begin(), trace_id.end(), nonzero) && std::any_of(span_id.begin(), span_id.end(), nonzero);
}

std::string SpanContext::TraceIDHex() const { return HexOf(trace_id.data(), trace_id.size()); }
std::string SpanContext::SpanIDHex() const { return HexOf(span_id.data(), span_id.size()); }

std::string HexOf(const uint8_t* data, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; i++) {
    // High half first: 0xA5 gives "a5".
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 0xF];
  }
  return out;
}

core::Context ContextWithSpanContext(const core::Context& ctx, const SpanContext& sc) {
  return core::WithValue(ctx, &kSpanContextKey, sc);
}

std::optional<SpanContext> SpanContextFromContext(const core::Context& ctx) {
  const std::any* v = ctx.Value(&kSpanContextKey);
  if (!v) return std::nullopt;
  if (const auto* sc = std::any_cast<SpanContext>(v)) return *sc;
  return std::nullopt;
}

}  // namespace vvz::tracing
