#pragma once
// OTLP span exporters: over gRPC (the TraceService Export call) and over
// HTTP (a JSON ExportTraceServiceRequest POSTed to "/v1/traces"), and the
// provider options that set them.
//
//   auto provider = sdk::New({sdk::WithServiceName("vivevezazo"),
//                             sdk::WithPropagator(jaeger::New()),
//                             otlp::WithOTLPgRPC(ctx, "localhost:4317", true)});

#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/tracing/sdk/provider.h"

namespace vvz::tracing::otlp {

// endpoint is host:port (an IPv6 host in brackets); insecure means without
// TLS. A bad endpoint makes sdk::New fail.
sdk::Option WithOTLPgRPC(const core::Context& ctx, std::string endpoint, bool insecure);
sdk::Option WithOTLPHTTP(const core::Context& ctx, std::string endpoint, bool insecure);

class GRPCExporter;
class HTTPExporter;

// Checks the host:port form of an exporter endpoint.
core::Error ValidateEndpoint(std::string_view endpoint);

}  // namespace vvz::tracing::otlp
