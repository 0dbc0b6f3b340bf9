#pragma once
// One batch of spans as an OTLP ExportTraceServiceRequest: the protobuf
// message of the gRPC exporter and the JSON form of the HTTP exporter.

#include <string>
#include <vector>

#include "internal/tracing/sdk/exporter.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"

namespace vvz::tracing::otlp {

opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest BuildRequest(
    const sdk::Resource& resource, const sdk::Scope& scope, const std::vector<sdk::SpanData>& spans);

// OTLP/JSON: lower-camel-case keys, identifiers as hexadecimal text, the
// 64-bit times as decimal strings, enums as numbers.
std::string EncodeJSON(const sdk::Resource& resource, const sdk::Scope& scope,
                       const std::vector<sdk::SpanData>& spans);

}  // namespace vvz::tracing::otlp
