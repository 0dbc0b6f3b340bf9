#pragma once
// Tracing as the environment asks for it: "VRK_TRACING_PROVIDER" names the
// exporter ("otlpgrpc" or "otlphttp"), "VRK_TRACING_ENDPOINT" the
// collector (host:port), "VRK_TRACING_INSECURE" (a boolean, default false)
// turns TLS off. Without both of the first two, or with a bad value,
// the command runs without exporting spans.
//
//   auto provider = otlp::StartFromEnvironment(ctx, log);
//   ... run the command ...
//   if (provider) provider->Close(ctx);  // bounded

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/logger/logger.h"
#include "internal/tracing/sdk/provider.h"

namespace vvz::tracing::otlp {

inline constexpr const char* kEnvProvider = "VRK_TRACING_PROVIDER";
inline constexpr const char* kEnvEndpoint = "VRK_TRACING_ENDPOINT";
inline constexpr const char* kEnvInsecure = "VRK_TRACING_INSECURE";
inline constexpr const char* kServiceName = "vivevezazo";

struct Settings {
  std::string provider;  // "otlpgrpc" or "otlphttp"
  std::string endpoint;
  bool insecure = false;
};

using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

// The settings, nullopt when tracing is not asked for, or the error of a
// bad value.
core::Result<std::optional<Settings>> SettingsFromEnvironment(const Lookup& lookup = {});

// Starts tracing (service name, x-trace-id propagation, the exporter)
// when the environment asks for it; nullptr otherwise. A bad setting is
// logged as a warning and leaves tracing off.
std::shared_ptr<sdk::Provider> StartFromEnvironment(const core::Context& ctx, const logger::LoggerPtr& log,
                                                    const Lookup& lookup = {},
                                                    std::string service_name = kServiceName);

// Go-style booleans: 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False.
std::optional<bool> ParseBool(std::string_view text);

}  // namespace vvz::tracing::otlp
