#pragma once
// The trace header "x-trace-id": trace id, span id, parent span id and
// flags joined with ":", as in
//   x-trace-id: 4bf92f3577b34da6a3ce929d0e0e4736:00f067aa0ba902b7:0:1
// Inject writes 32 and 16 lower-case hexadecimal digits, "0" and the
// sampled flag; Extract also takes a 16-digit trace id (zero-padded on the
// left) and any hexadecimal flags whose lowest bit means sampled.

#include <string>
#include <vector>

#include "internal/tracing/propagation.h"

namespace vvz::tracing::jaeger {

inline constexpr const char* kHeaderName = "x-trace-id";

// The one failure of Extract, whatever was wrong with the header.
inline const core::Error ErrTraceExtract = core::Sentinel("trace extract error");

class Jaeger final : public Propagator {
 public:
  Jaeger() = default;
  std::vector<std::string> Fields() const { return {header_name_}; }
  core::Result<core::Context> Extract(const core::Context& ctx, const StringMap& carrier) const override;
  void Inject(const core::Context& ctx, StringMap& carrier) const override;

 private:
  std::string header_name_ = kHeaderName;
};

std::shared_ptr<Jaeger> New();

}  // namespace vvz::tracing::jaeger
