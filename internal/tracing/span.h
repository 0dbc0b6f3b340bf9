#pragma once
// Tracing spans. Nearly every operation opens a span with Start, continues
// with the context Start returns, records a failure with SetError and ends
// the span on every way out:
//
//   auto [ctx, span] = tracing::Start(parent);
//   SpanEnd end(span);
//   span->AddAttrs({{"shard", name}});
//   if (auto err = step(ctx)) return span->SetError(err);
//
// Without an installed tracer, Start hands out no-op spans that still have
// a name and identifiers, so callers never test whether tracing is on.

#include <map>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/format.h"

namespace vvz::tracing {

struct Attr {
  std::string Key;
  std::string Value;  // the value's default text form

  Attr(std::string key, std::string value) : Key(std::move(key)), Value(std::move(value)) {}
  template <typename T>
  Attr(std::string key, const T& value) : Key(std::move(key)), Value(core::V(value)) {}
};

Attr CommandAttr(std::string command);

class Span {
 public:
  virtual ~Span() = default;
  virtual void AddAttrs(const std::vector<Attr>& attrs) = 0;
  virtual void End() = 0;
  virtual std::string GetName() const = 0;
  virtual std::string ID() const = 0;
  // Records err as the span's failure and returns it.
  virtual core::Error SetError(const core::Error& err) = 0;
  virtual void SetName(std::string name) = 0;
  virtual std::string TraceID() const = 0;

  // Makes an error from the format (wrapping cause when given), records
  // it, returns it.
  template <typename... Args>
  core::Error SetErrorf(const core::Error& cause, fmt::format_string<Args...> f, Args&&... args) {
    return SetError(core::WrapText(fmt::format(f, std::forward<Args>(args)...), cause));
  }
};
using SpanPtr = std::shared_ptr<Span>;

// Ends a span when the scope is left.
class SpanEnd {
 public:
  explicit SpanEnd(SpanPtr span) : span_(std::move(span)) {}
  ~SpanEnd() {
    if (span_) span_->End();
  }
  SpanEnd(const SpanEnd&) = delete;
  SpanEnd& operator=(const SpanEnd&) = delete;

 private:
  SpanPtr span_;
};

// Header names compare without regard to ASCII letter case.
struct HeaderNameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};
// Outgoing or incoming request headers, as the trace propagation sees them.
using Headers = std::map<std::string, std::string, HeaderNameLess>;

class Tracer {
 public:
  virtual ~Tracer() = default;
  // Writes the context's trace position into outgoing request headers.
  virtual void InjectHTTP(const core::Context& ctx, Headers& headers) = 0;
  // Starts an unnamed child span of the context's span.
  virtual std::pair<core::Context, SpanPtr> StartSpan(const core::Context& ctx) = 0;
  // The context carrying the trace position of incoming request headers.
  virtual core::Context ExtractHTTP(const core::Context& ctx, const Headers& headers) = 0;
};

// Installs the process-wide tracer; done once at start-up.
void SetTracer(std::shared_ptr<Tracer> tracer);
std::shared_ptr<Tracer> GetTracer();

// Opens a span named after the calling function, tagged with "host".
std::pair<core::Context, SpanPtr> Start(const core::Context& ctx,
                                        std::source_location loc = std::source_location::current());

void InjectHTTP(const core::Context& ctx, Headers& headers);
core::Context ExtractHTTP(const core::Context& ctx, const Headers& headers);

// The span name for a function signature as the compiler spells it: the
// namespace path dropped up to its last element ("cluster::ClusterStore::Get").
std::string SpanName(std::string_view function_name);

// The local host name, read once.
const std::string& HostName();

}  // namespace vvz::tracing
