/*
 * Builds the same OTLP request twice over, as a protobuf message and as JSON text. Both nest the
 * spans under one scope inside one resource, and both leave out the parent of a root span. They
 * are written separately, so a field added to one has to be added to the other by hand.
 */
#include "internal/tracing/otlp/request.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace vvz::tracing::otlp {
namespace {

namespace pb_common = opentelemetry::proto::common::v1;
namespace pb_trace = opentelemetry::proto::trace::v1;

// An all-zero parent identifier marks a root span; callers then omit the field instead of sending
// zeros.
template <size_t N>
bool IsZero(const std::array<uint8_t, N>& id) {
  return std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; });
}

// The length is passed explicitly, since an identifier may contain zero bytes that would end a C
// string early.
template <size_t N>
std::string Bytes(const std::array<uint8_t, N>& id) {
  return std::string(reinterpret_cast<const char*>(id.data()), N);
}

void AddAttributes(google::protobuf::RepeatedPtrField<pb_common::KeyValue>* out, const sdk::Attributes& attrs) {
  for (const auto& [k, v] : attrs) {
    auto* kv = out->Add();
    kv->set_key(k);
    kv->mutable_value()->set_string_value(v);
  }
}

nlohmann::ordered_json AttributesJSON(const sdk::Attributes& attrs) {
  auto out = nlohmann::ordered_json::array();
  // nlohmann turns a braced list of pairs that start with a string into an object, so k="host",
  // v="a" gives {"key":"host","value":{"stringValue":"a"}}.
  for (const auto& [k, v] : attrs) out.push_back({{"key", k}, {"value", {{"stringValue", v}}}});
  return out;
}

}  // namespace

opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest BuildRequest(
    const sdk::Resource& resource, const sdk::Scope& scope, const std::vector<sdk::SpanData>& spans) {
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest req;
  auto* rs = req.add_resource_spans();
  AddAttributes(rs->mutable_resource()->mutable_attributes(), resource.attributes);
  rs->set_schema_url(resource.schema_url);
  auto* ss = rs->add_scope_spans();
  ss->mutable_scope()->set_name(scope.name);
  ss->mutable_scope()->set_version(scope.version);
  for (const auto& s : spans) {
    auto* span = ss->add_spans();
    span->set_trace_id(Bytes(s.trace_id));
    span->set_span_id(Bytes(s.span_id));
    if (!IsZero(s.parent_span_id)) span->set_parent_span_id(Bytes(s.parent_span_id));
    span->set_name(s.name);
    // The number is passed through unchanged, so the sdk's kinds must keep the protobuf values.
    // The same holds for the status code below.
    span->set_kind(static_cast<pb_trace::Span::SpanKind>(s.kind));
    span->set_start_time_unix_nano(s.start_unix_nano);
    span->set_end_time_unix_nano(s.end_unix_nano);
    AddAttributes(span->mutable_attributes(), s.attributes);
    // An unset status stays absent from the message, while EncodeJSON writes an empty object for
    // it.
    if (s.status != sdk::StatusCode::Unset) {
      span->mutable_status()->set_code(static_cast<pb_trace::Status::StatusCode>(s.status));
      span->mutable_status()->set_message(s.status_message);
    }
  }
  return req;
}

std::string EncodeJSON(const sdk::Resource& resource, const sdk::Scope& scope,
                       const std::vector<sdk::SpanData>& spans) {
  using json = nlohmann::ordered_json;
  json span_list = json::array();
  for (const auto& s : spans) {
    json span = {{"traceId", HexOf(s.trace_id.data(), s.trace_id.size())},
                 {"spanId", HexOf(s.span_id.data(), s.span_id.size())}};
    if (!IsZero(s.parent_span_id)) span["parentSpanId"] = HexOf(s.parent_span_id.data(), s.parent_span_id.size());
    span["name"] = s.name;
    span["kind"] = s.kind;
    // Nanoseconds since 1970 are now above 10^18, beyond the 2^53 up to which a double is exact,
    // so a JSON number could be rounded by the reader.
    span["startTimeUnixNano"] = std::to_string(s.start_unix_nano);
    span["endTimeUnixNano"] = std::to_string(s.end_unix_nano);
    span["attributes"] = AttributesJSON(s.attributes);
    json status = json::object();
    if (s.status != sdk::StatusCode::Unset) {
      status["message"] = s.status_message;
      status["code"] = static_cast<int>(s.status);
    }
    span["status"] = status;
    span_list.push_back(std::move(span));
  }
  json scope_json = {{"name", scope.name}};
  if (!scope.version.empty()) scope_json["version"] = scope.version;
  // json::array is spelled out because bare braces could be taken for an object or a plain copy;
  // scopeSpans and resourceSpans must be arrays even with one element.
  json rs = {{"resource", {{"attributes", AttributesJSON(resource.attributes)}}},
             {"scopeSpans", json::array({{{"scope", scope_json}, {"spans", span_list}}})},
             {"schemaUrl", resource.schema_url}};
  json req = {{"resourceSpans", json::array({rs})}};
  // Invalid UTF-8 in a name or value is replaced rather than refused.
  return req.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace vvz::tracing::otlp
