#pragma once
// Process-wide tracing as the environment asks for it ("VRK_TRACING_*").

#include <string>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vvz::cmd {

// Starts the exporter named by VRK_TRACING_PROVIDER ("otlpgrpc" or
// "otlphttp") towards VRK_TRACING_ENDPOINT; no provider set is no error,
// and tracing stays off after any error.
core::Error StartTracing(const core::Context& ctx, const std::string& serviceName);
// Closes the provider once (pending spans are sent); later calls do nothing.
core::Error StopTracing(const core::Context& ctx);

}  // namespace vvz::cmd
