/*
 * Tests the tracing pipeline from New through Start and End to an exporter held in memory, and the
 * processor and resource parsing on their own. The tests end spans, then flush or close, and only
 * then look at what the exporter received, so they need no sleeps. One exporter records batches;
 * the other blocks, to test the time limits. The installed tracer is process-wide state, which the
 * fixture clears after each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "internal/tracing/jaeger/jaeger.h"
#include "internal/tracing/sdk/provider.h"

namespace vvz::tracing::sdk {
namespace {

using namespace std::chrono_literals;

// Holds copies of one Export call's arguments, so tests can inspect them after the call has
// returned.
struct Recorded {
  Resource resource;
  Scope scope;
  std::vector<SpanData> spans;
};

class MemoryExporter final : public SpanExporter {
 public:
  core::Error Export(const core::Context&, const Resource& r, const Scope& s,
                     const std::vector<SpanData>& spans) override {
    // Export runs on the processor's worker thread while the test thread may be reading, hence the
    // lock.
    std::lock_guard lock(mu);
    batches.push_back({r, s, spans});
    return {};
  }
  std::vector<SpanData> All() {
    std::lock_guard lock(mu);
    std::vector<SpanData> out;
    for (auto& b : batches) out.insert(out.end(), b.spans.begin(), b.spans.end());
    return out;
  }
  std::mutex mu;
  std::vector<Recorded> batches;
};

// Never answers: each export waits for its context to end.
class StuckExporter final : public SpanExporter {
 public:
  core::Error Export(const core::Context& ctx, const Resource&, const Scope&, const std::vector<SpanData>&) override {
    calls++;
    ctx.Wait();
    return ctx.Err();
  }
  // Atomic because the worker increments it and the test thread reads it.
  std::atomic<int> calls{0};
};

class Sdk : public ::testing::Test {
 protected:
  // A tracer left installed would break later tests that expect GetTracer to be null.
  void TearDown() override { SetTracer(nullptr); }
};

core::Error Fails(Settings&) { return core::New("cannot dial"); }

// The third case passes an empty option, which New skips, so the missing exporter is what gets
// reported. The name check comes before the exporter check.
TEST_F(Sdk, NewRefusesBadSettingsWithoutInstalling) {
  auto exporter = std::make_shared<MemoryExporter>();
  struct Case {
    std::vector<Option> options;
    core::Error want;
  } cases[] = {
      {{WithServiceName("  \t"), WithExporter(exporter)}, ErrInvalidName},
      {{WithServiceName("vivevezazo")}, ErrExporterNotSet},
      {{WithServiceName("vivevezazo"), nullptr}, ErrExporterNotSet},
  };
  for (auto& c : cases) {
    auto p = New(c.options);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error(), c.want) << p.error().Text();
    EXPECT_EQ(GetTracer(), nullptr);
  }
  // The failing option stands before WithExporter, so its own error must come back rather than the
  // one for a missing exporter.
  auto p = New({WithServiceName("vivevezazo"), Fails, WithExporter(exporter)});
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Text(), "cannot dial");
  EXPECT_EQ(GetTracer(), nullptr);
}

// A type with a method, so that the span name gets a type part as well as a function part.
struct Store {
  core::Error Get(const core::Context& ctx) {
    auto [c, span] = Start(ctx);
    SpanEnd end(span);
    span->AddAttrs({{"keys", std::vector<std::string>{"a", "b"}}, {"count", 2}});
    return span->SetError(core::New("no data"));
  }
};

TEST_F(Sdk, SpansEndUpInTheExporter) {
  auto exporter = std::make_shared<MemoryExporter>();
  auto provider = New({WithServiceName("vivevezazo"), WithExporter(exporter)});
  ASSERT_TRUE(provider.has_value());
  ASSERT_NE(GetTracer(), nullptr);

  auto [ctx, root] = Start(core::Context::Background());
  root->AddAttrs({CommandAttr("nodes add")});
  Store().Get(ctx);
  root->End();
  root->End();  // a second End sends nothing
  // An error that tests false means success. Close also joins the worker, so the exporter's
  // records no longer change after this.
  EXPECT_FALSE((*provider)->Close(core::Context::Background()));

  auto spans = exporter->All();
  ASSERT_EQ(spans.size(), 2u);
  // Spans arrive in the order they ended, so the child comes before its parent.
  const SpanData& child = spans[0];
  const SpanData& parent = spans[1];
  // Only the last three parts of the qualified name are kept: here the unnamed namespace, the test
  // class and TestBody.
  EXPECT_EQ(parent.name, "{anonymous}::Sdk_SpansEndUpInTheExporter_Test::TestBody");
  EXPECT_EQ(child.name, "{anonymous}::Store::Get");
  EXPECT_EQ(child.trace_id, parent.trace_id);
  EXPECT_EQ(child.parent_span_id, parent.span_id);
  EXPECT_EQ(parent.parent_span_id, SpanID{});
  EXPECT_EQ(HexOf(parent.span_id.data(), 8), root->ID());
  EXPECT_EQ(HexOf(parent.trace_id.data(), 16), root->TraceID());
  EXPECT_EQ(child.status, StatusCode::Error);
  EXPECT_EQ(child.status_message, "no data");
  EXPECT_EQ(parent.status, StatusCode::Unset);
  // The host comes first because Start adds it before the caller can add anything. The list is
  // recorded as "[a b]" and the number as "2".
  EXPECT_EQ(child.attributes, (Attributes{{"host", HostName()}, {"keys", "[a b]"}, {"count", "2"}}));
  EXPECT_EQ(parent.attributes, (Attributes{{"host", HostName()}, {"command", "nodes add"}}));
  // Equality is allowed, since two clock readings this close may be the same.
  EXPECT_LE(parent.start_unix_nano, child.start_unix_nano);
  EXPECT_LE(child.end_unix_nano, parent.end_unix_nano);

  const auto& batch = exporter->batches[0];
  EXPECT_EQ(batch.scope.name, "vivevezazo");
  EXPECT_EQ(batch.resource.schema_url, "https://opentelemetry.io/schemas/1.7.0");
  EXPECT_EQ(batch.resource.attributes.back(), (std::pair<std::string, std::string>{"service.name", "vivevezazo"}));

  // After Close the tracer stays, but nothing more is exported.
  auto [ctx2, late] = Start(core::Context::Background());
  // The span still reaches OnEnd, which drops it because the processor is stopping.
  late->End();
  EXPECT_EQ(exporter->All().size(), 2u);
}

TEST_F(Sdk, RemoteParentDecidesSampling) {
  auto exporter = std::make_shared<MemoryExporter>();
  auto provider = New({WithServiceName("rezaradi"), WithPropagator(jaeger::New()), WithExporter(exporter)});
  ASSERT_TRUE(provider.has_value());
  // The header values below hold the trace, the caller's span, a 0, and 1 or 0 for sampled or not.
  const std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736", remote = "00f067aa0ba902b7";

  // Sampled remote parent: the daemon's span joins the caller's trace.
  Headers in{{"X-Trace-Id", trace + ":" + remote + ":0:1"}};
  auto ctx = ExtractHTTP(core::Context::Background(), in);
  auto [c1, served] = Start(ctx);
  EXPECT_EQ(served->TraceID(), trace);
  // ... and passes its own position on.
  Headers out;
  InjectHTTP(c1, out);
  // The trace is kept, but the served span's own identifier replaces the remote one, so the next
  // service becomes its child.
  EXPECT_EQ(out["x-trace-id"], trace + ":" + served->ID() + ":0:1");
  served->End();

  // Not sampled: nothing of it is exported, but it still carries the trace.
  Headers unsampled{{"x-trace-id", trace + ":" + remote + ":0:0"}};
  auto [c2, quiet] = Start(ExtractHTTP(core::Context::Background(), unsampled));
  EXPECT_EQ(quiet->TraceID(), trace);
  Headers out2;
  InjectHTTP(c2, out2);
  EXPECT_EQ(out2["x-trace-id"], trace + ":" + quiet->ID() + ":0:0");
  quiet->End();

  // A malformed header is no error: the request just has no remote parent.
  Headers bad{{"x-trace-id", trace + ":" + remote + ":0"}};
  // This value has three fields instead of four, so the new span starts a trace of its own.
  auto [c3, fresh] = Start(ExtractHTTP(core::Context::Background(), bad));
  EXPECT_NE(fresh->TraceID(), trace);
  fresh->End();

  ASSERT_FALSE((*provider)->Close(core::Context::Background()));
  auto spans = exporter->All();
  // Only the served and the fresh span arrive; the unsampled one stops at its own End.
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(HexOf(spans[0].parent_span_id.data(), 8), remote);
  EXPECT_EQ(spans[1].parent_span_id, SpanID{});
}

TEST_F(Sdk, BatchesAreBoundedAndLateSpansDrop) {
  auto exporter = std::make_shared<MemoryExporter>();
  BatchOptions o;
  o.max_queue_size = 4;
  o.max_export_batch_size = 2;
  o.schedule_delay = core::Hour;  // only size and flush send
  BatchProcessor processor(exporter, MakeResource("x"), Scope{"x", ""}, o);
  // Three spans fit the queue of four. Whether the worker wakes on the second span or only for the
  // flush, it sends two and then one.
  for (int i = 0; i < 3; i++) processor.OnEnd(SpanData{});
  ASSERT_FALSE(processor.ForceFlush(core::Context::Background()));
  {
    std::lock_guard lock(exporter->mu);
    ASSERT_EQ(exporter->batches.size(), 2u);
    EXPECT_EQ(exporter->batches[0].spans.size(), 2u);
    EXPECT_EQ(exporter->batches[1].spans.size(), 1u);
  }
  EXPECT_FALSE(processor.Shutdown(core::Context::Background()));
  processor.OnEnd(SpanData{});
  // The flush had emptied the queue, so Shutdown adds nothing to the count and the late span is
  // the only one.
  EXPECT_EQ(processor.Dropped(), 1u) << "spans after shutdown are dropped";
}

// With the default options a single span is sent only by the flush inside Close. The exporter then
// blocks until Shutdown cancels its context, after the 200 ms are used up.
TEST_F(Sdk, CloseIsBoundedWhenTheCollectorHangs) {
  auto exporter = std::make_shared<StuckExporter>();
  auto provider = New({WithServiceName("vivevezazo"), WithExporter(exporter)});
  ASSERT_TRUE(provider.has_value());
  auto [ctx, span] = Start(core::Context::Background());
  span->End();
  auto [close_ctx, cancel] = core::WithTimeout(core::Context::Background(), 200ms);
  auto started = std::chrono::steady_clock::now();
  core::Error err = (*provider)->Close(close_ctx);
  cancel();
  // Three seconds leaves room for a slow machine yet stays below the five of kCloseLimit, so the
  // caller's shorter deadline must be the one that took effect.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_TRUE(core::Is(err, core::ErrDeadlineExceeded)) << err.Text();
  EXPECT_GE(exporter->calls.load(), 1);
}

TEST_F(Sdk, ResourceFromEnvironment) {
  // Covers a space before a key, an encoded space in a value, an entry without an equals sign,
  // which is skipped, and a service.name that the argument replaces in place.
  auto r = MakeResource("vivevezazo", "deployment.environment=prod, team=db%20ops,service.name=other,bad");
  EXPECT_EQ(r.attributes, (Attributes{{"deployment.environment", "prod"}, {"team", "db ops"},
                                      {"service.name", "vivevezazo"}}));
}

}  // namespace
}  // namespace vvz::tracing::sdk
