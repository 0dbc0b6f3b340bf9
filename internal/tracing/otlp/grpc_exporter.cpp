/*
 * Sends a batch of spans as one blocking gRPC call on a channel made once per exporter and reused
 * by each Export. The context hands its deadline and its cancellation on to the call, and a failed
 * call comes back as an error prefixed "traces export". WithOTLPgRPC puts off the endpoint check
 * and the construction until the option is applied.
 */
#include <grpcpp/grpcpp.h>

#include "internal/tracing/otlp/exporters.h"
#include "internal/tracing/otlp/otlp.h"
#include "internal/tracing/otlp/request.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace vvz::tracing::otlp {

namespace collector = opentelemetry::proto::collector::trace::v1;

GRPCExporter::GRPCExporter(std::string endpoint, bool insecure) : endpoint_(std::move(endpoint)) {
  auto creds = insecure ? grpc::InsecureChannelCredentials() : grpc::SslCredentials(grpc::SslCredentialsOptions());
  // gRPC connects lazily, so an unreachable collector shows up in Export, not here.
  channel_ = grpc::CreateChannel(endpoint_, creds);
}

core::Error GRPCExporter::Export(const core::Context& ctx, const sdk::Resource& resource, const sdk::Scope& scope,
                                 const std::vector<sdk::SpanData>& spans) {
  if (auto err = ctx.Err()) return err;
  auto request = BuildRequest(resource, scope, spans);
  collector::ExportTraceServiceResponse response;
  grpc::ClientContext call;
  if (auto left = ctx.Remaining()) call.set_deadline(std::chrono::system_clock::now() + left->chrono());
  // The callback refers to call, so call is declared first and outlives on_done. TryCancel makes
  // the blocked Export return early.
  auto on_done = ctx.OnDone([&call] { call.TryCancel(); });
  auto stub = collector::TraceService::NewStub(channel_);
  grpc::Status status = stub->Export(&call, request, &response);
  on_done.Reset();
  if (status.ok()) {
    // An OK status can still mean lost spans: a collector that refuses 3 of 10 answers OK with
    // rejected_spans 3.
    if (response.has_partial_success() && response.partial_success().rejected_spans() > 0)
      return core::Errorf("traces export: {} spans rejected: {}", response.partial_success().rejected_spans(),
                          response.partial_success().error_message());
    return {};
  }
  if (auto err = ctx.Err()) return core::Errorw(err, "traces export: {}", err);
  return core::Errorf("traces export: rpc error: code = {} desc = {}", static_cast<int>(status.error_code()),
                      status.error_message());
}

sdk::Option WithOTLPgRPC(const core::Context&, std::string endpoint, bool insecure) {
  return [endpoint = std::move(endpoint), insecure](sdk::Settings& s) -> core::Error {
    if (auto err = ValidateEndpoint(endpoint)) return core::Errorw(err, "failed to create exporter: {}", err);
    s.exporter = std::make_shared<GRPCExporter>(endpoint, insecure);
    return {};
  };
}

}  // namespace vvz::tracing::otlp
