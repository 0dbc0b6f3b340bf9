#pragma once
// The tracer provider: built once per process when tracing is enabled, it
// installs the process-wide exporting Tracer and, on Close, flushes the
// spans still queued within a bounded time.
//
//   auto provider = sdk::New({sdk::WithServiceName("vivevezazo"),
//                             sdk::WithPropagator(jaeger::New()),
//                             otlp::WithOTLPHTTP(ctx, "collector:4318", true)});
//   if (provider) { ...; (*provider)->Close(ctx); }

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/duration.h"
#include "internal/tracing/propagation.h"
#include "internal/tracing/sdk/batch_processor.h"
#include "internal/tracing/sdk/exporter.h"
#include "internal/tracing/sdk/tracer.h"

namespace vvz::tracing::sdk {

inline const core::Error ErrInvalidName = core::Sentinel("invalid name");
inline const core::Error ErrExporterNotSet = core::Sentinel("span exporter not set");

// The semantic-conventions schema the resource is described under.
inline constexpr const char* kSchemaURL = "https://opentelemetry.io/schemas/1.7.0";

// Close never waits longer than this for the collector, whatever context
// it is given.
inline constexpr core::Duration kCloseLimit = core::Second * 5;

// What the options fill in.
struct Settings {
  std::string name;
  SpanExporterPtr exporter;
  std::vector<PropagatorPtr> propagators;
  BatchOptions batch = BatchOptions::FromEnvironment();
};

// An option may fail (an exporter that cannot be made); New then fails.
using Option = std::function<core::Error(Settings&)>;

Option WithServiceName(std::string name);
Option WithPropagator(PropagatorPtr propagator);
Option WithExporter(SpanExporterPtr exporter);
Option WithBatchOptions(BatchOptions options);

class Provider {
 public:
  Provider(std::string name, SpanExporterPtr exporter, std::vector<PropagatorPtr> propagators,
           std::shared_ptr<BatchProcessor> processor, std::shared_ptr<Tracer> tracer);
  ~Provider();  // closes within a short bound when Close was not called

  // Flushes the queued spans (the result is not used), then shuts the
  // processor and the exporter down and returns that error. Bounded by ctx
  // and by kCloseLimit. The tracer stays installed; later spans are not
  // exported.
  core::Error Close(const core::Context& ctx);

  const std::string& Name() const { return name_; }
  const std::shared_ptr<Tracer>& GetTracer() const { return tracer_; }

 private:
  std::string name_;
  SpanExporterPtr exporter_;
  std::vector<PropagatorPtr> propagators_;
  std::shared_ptr<BatchProcessor> processor_;
  std::shared_ptr<Tracer> tracer_;
  bool closed_ = false;
};

// Applies the options in order (empty ones skipped), checks the name and
// the exporter, builds the processor and the resource, and installs the
// tracer process-wide. Nothing is installed on failure.
core::Result<std::shared_ptr<Provider>> New(std::vector<Option> options);

// "service.name" = name over the resource the standard variables
// OTEL_RESOURCE_ATTRIBUTES and OTEL_SERVICE_NAME describe.
Resource MakeResource(const std::string& name);
// The same over the given value of OTEL_RESOURCE_ATTRIBUTES.
Resource MakeResource(const std::string& name, std::string_view attributes);

}  // namespace vvz::tracing::sdk
