#pragma once
// The two OTLP span exporters.

#include <memory>
#include <string>

#include "internal/tracing/sdk/exporter.h"

namespace grpc {
class Channel;
}

namespace vvz::tracing::otlp {

// TraceService/Export over gRPC; plain when insecure, else TLS against the
// system's trusted roots.
class GRPCExporter final : public sdk::SpanExporter {
 public:
  GRPCExporter(std::string endpoint, bool insecure);
  core::Error Export(const core::Context& ctx, const sdk::Resource& resource, const sdk::Scope& scope,
                     const std::vector<sdk::SpanData>& spans) override;

 private:
  std::string endpoint_;
  std::shared_ptr<grpc::Channel> channel_;
};

// JSON POSTed to http(s)://endpoint/v1/traces.
class HTTPExporter final : public sdk::SpanExporter {
 public:
  HTTPExporter(std::string endpoint, bool insecure);
  core::Error Export(const core::Context& ctx, const sdk::Resource& resource, const sdk::Scope& scope,
                     const std::vector<sdk::SpanData>& spans) override;
  const std::string& URL() const { return url_; }

 private:
  std::string url_;
};

}  // namespace vvz::tracing::otlp
