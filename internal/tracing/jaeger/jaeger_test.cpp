/*
 * Feeds header texts through Extract and span contexts through Inject, comparing ids, the sampled
 * flag and the header written. ExtractHeader is the shared path for accepted and rejected headers
 * alike.
 */
#include "internal/tracing/jaeger/jaeger.h"

#include <gtest/gtest.h>

#include "internal/tracing/span_context.h"

namespace vvz::tracing::jaeger {
namespace {

const std::string kTrace = "4bf92f3577b34da6a3ce929d0e0e4736";
const std::string kSpan = "00f067aa0ba902b7";

// Returns nullopt on failure and also checks that the error is ErrTraceExtract, so each rejected
// header is held to that one error.
std::optional<SpanContext> ExtractHeader(std::string name, std::string value) {
  Headers h;
  h[name] = value;
  auto ctx = New()->Extract(core::Context::Background(), HeadersCarrier(std::as_const(h)));
  if (!ctx) {
    EXPECT_EQ(ctx.error(), ErrTraceExtract);
    return std::nullopt;
  }
  return SpanContextFromContext(*ctx);
}

// The last field's lowest bit decides sampling: 3 is binary 11, fe is 254 and even, and -1 has all
// bits set. The third field may hold any text without a colon, and the 16-digit trace id comes
// back padded to 32.
TEST(Jaeger, AcceptedHeaders) {
  struct Case {
    std::string value, trace;
    bool sampled;
  } cases[] = {
      {kTrace + ":" + kSpan + ":0:1", kTrace, true},
      {kTrace + ":" + kSpan + ":anything:0", kTrace, false},
      {kTrace + ":" + kSpan + ":0:", kTrace, false},
      {kTrace + ":" + kSpan + ":0:3", kTrace, true},
      {kTrace + ":" + kSpan + ":0:-1", kTrace, true},
      {kTrace + ":" + kSpan + ":0:fe", kTrace, false},
      {"a3ce929d0e0e4736:" + kSpan + ":0:1", "0000000000000000a3ce929d0e0e4736", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto sc = ExtractHeader("X-Trace-Id", c.value);  // names match in any case
    ASSERT_TRUE(sc.has_value());
    EXPECT_EQ(sc->TraceIDHex(), c.trace);
    EXPECT_EQ(sc->SpanIDHex(), kSpan);
    EXPECT_EQ(sc->Sampled(), c.sampled);
    EXPECT_TRUE(sc->remote);
  }
}

// Most entries spoil one field of a good header, so an entry that gets through points to the check
// that was lost.
TEST(Jaeger, RejectedHeaders) {
  const std::string rejected[] = {
      "",
      kTrace + ":" + kSpan + ":0",                              // three fields
      kTrace + ":" + kSpan + ":0:1:1",                          // five
      kTrace + "::0:1",                                         // empty span id
      ":" + kSpan + ":0:1",                                     // empty trace id
      "4BF92F3577B34DA6A3CE929D0E0E4736:" + kSpan + ":0:1",     // upper case
      kTrace + ":00F067AA0BA902B7:0:1",
      std::string(32, '0') + ":" + kSpan + ":0:1",              // all-zero trace id
      kTrace + ":" + std::string(16, '0') + ":0:1",             // all-zero span id
      kTrace + ":" + kSpan + ":0:xyz",                          // flags not hexadecimal
      kTrace + ":" + kSpan + ":0:0x1",
      kTrace + ":" + kSpan + ":0:10000000000000000",            // beyond 64 bits
      kTrace.substr(1) + ":" + kSpan + ":0:1",                  // 31 digits
      kTrace + ":" + kSpan.substr(1) + ":0:1",
  };
  for (const auto& value : rejected) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(ExtractHeader(kHeaderName, value).has_value());
  }
  // A good value under another name is not found, which Extract treats like an empty header.
  EXPECT_FALSE(ExtractHeader("other-header", kTrace + ":" + kSpan + ":0:1").has_value());
}

TEST(Jaeger, InjectWritesTheContextsPosition) {
  auto j = New();
  EXPECT_EQ(j->Fields(), std::vector<std::string>{"x-trace-id"});
  Headers h;
  HeadersCarrier carrier(h);
  // A context without a span must leave the carrier untouched.
  j->Inject(core::Context::Background(), carrier);
  EXPECT_TRUE(h.empty()) << "no span, no header";

  SpanContext sc;
  sc.trace_id = *ParseLowerHex<16>(kTrace);
  sc.span_id = *ParseLowerHex<8>(kSpan);
  sc.flags = 1;
  j->Inject(ContextWithSpanContext(core::Context::Background(), sc), carrier);
  EXPECT_EQ(h["x-trace-id"], kTrace + ":" + kSpan + ":0:1");
  sc.flags = 0;
  j->Inject(ContextWithSpanContext(core::Context::Background(), sc), carrier);
  // Reading under upper-case letters finds the same entry, and the size of 1 shows that the second
  // Inject replaced the first value.
  EXPECT_EQ(h["X-TRACE-ID"], kTrace + ":" + kSpan + ":0:0");
  EXPECT_EQ(h.size(), 1u);
}

}  // namespace
}  // namespace vvz::tracing::jaeger
