#pragma once
// The exporting Tracer: spans get random identifiers, are sampled
// parent-based with always-on for roots, and go to the batching
// processor when they end.

#include <memory>
#include <mutex>
#include <vector>

#include "internal/tracing/propagation.h"
#include "internal/tracing/sdk/batch_processor.h"
#include "internal/tracing/span.h"

namespace vvz::tracing::sdk {

// Parent-based, always-on for roots: a span is sampled when it has no
// parent or its parent (local or remote) is sampled.
bool ShouldSample(const std::optional<SpanContext>& parent);

class Tracer final : public tracing::Tracer {
 public:
  Tracer(std::shared_ptr<BatchProcessor> processor, std::vector<PropagatorPtr> propagators);
  void InjectHTTP(const core::Context& ctx, Headers& headers) override;
  std::pair<core::Context, SpanPtr> StartSpan(const core::Context& ctx) override;
  core::Context ExtractHTTP(const core::Context& ctx, const Headers& headers) override;

 private:
  std::shared_ptr<BatchProcessor> processor_;
  std::vector<PropagatorPtr> propagators_;
};

// The span adapter: records into SpanData while it is open.
class RecordingSpan final : public tracing::Span {
 public:
  RecordingSpan(std::shared_ptr<BatchProcessor> processor, SpanContext context, SpanID parent);
  void AddAttrs(const std::vector<Attr>& attrs) override;
  void End() override;
  std::string GetName() const override;
  std::string ID() const override;
  core::Error SetError(const core::Error& err) override;
  void SetName(std::string name) override;
  std::string TraceID() const override;

  const SpanContext& Context() const { return context_; }

 private:
  std::shared_ptr<BatchProcessor> processor_;
  const SpanContext context_;
  mutable std::mutex mu_;
  SpanData data_;
  bool ended_ = false;
};

}  // namespace vvz::tracing::sdk
