#pragma once
// The position in a trace that a context carries: the trace and span
// identifiers and the sampling flags, of a local span or of a remote one
// read from request headers.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/context.h"

namespace vvz::tracing {

using TraceID = std::array<uint8_t, 16>;
using SpanID = std::array<uint8_t, 8>;

struct SpanContext {
  TraceID trace_id{};
  SpanID span_id{};
  uint8_t flags = 0;  // bit 0: sampled
  bool remote = false;

  bool Sampled() const { return (flags & 1) != 0; }
  // Both identifiers set (not all zero).
  bool IsValid() const;
  std::string TraceIDHex() const;  // 32 lower-case hexadecimal digits
  std::string SpanIDHex() const;   // 16
};

// ctx carrying sc as its current span position.
core::Context ContextWithSpanContext(const core::Context& ctx, const SpanContext& sc);
// The span position ctx carries, if any.
std::optional<SpanContext> SpanContextFromContext(const core::Context& ctx);

// Lower-case hexadecimal of bytes, and back (exactly 2*N lower-case digits).
std::string HexOf(const uint8_t* data, size_t n);
template <size_t N>
std::optional<std::array<uint8_t, N>> ParseLowerHex(std::string_view text);

}  // namespace vvz::tracing

namespace vvz::tracing {

template <size_t N>
std::optional<std::array<uint8_t, N>> ParseLowerHex(std::string_view text) {
  if (text.size() != 2 * N) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::array<uint8_t, N> out{};
  for (size_t i = 0; i < N; i++) {
    int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace vvz::tracing
