#pragma once
// What a finished span becomes, and where batches of them are sent.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/tracing/span_context.h"

namespace vvz::tracing::sdk {

enum class StatusCode { Unset = 0, Ok = 1, Error = 2 };

using Attributes = std::vector<std::pair<std::string, std::string>>;

struct SpanData {
  TraceID trace_id{};
  SpanID span_id{};
  SpanID parent_span_id{};  // all zero for a root span
  std::string name;
  int kind = 1;  // internal
  uint64_t start_unix_nano = 0;
  uint64_t end_unix_nano = 0;
  Attributes attributes;
  StatusCode status = StatusCode::Unset;
  std::string status_message;
};

// The process the spans come from.
struct Resource {
  Attributes attributes;
  std::string schema_url;
};

// The instrumentation scope the spans were made under.
struct Scope {
  std::string name;
  std::string version;
};

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Sends one batch; honours ctx (its deadline and cancellation).
  virtual core::Error Export(const core::Context& ctx, const Resource& resource, const Scope& scope,
                             const std::vector<SpanData>& spans) = 0;
  virtual core::Error Shutdown(const core::Context&) { return {}; }
};
using SpanExporterPtr = std::shared_ptr<SpanExporter>;

// Export failures at run time go to the process-wide error handler, never
// to the code that ended the span. The default writes them to standard
// error; the node daemon installs one that logs them.
using ErrorHandler = std::function<void(const core::Error&)>;
void SetErrorHandler(ErrorHandler handler);
void HandleError(const core::Error& err);

}  // namespace vvz::tracing::sdk
