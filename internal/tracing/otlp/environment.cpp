/*
 * Turns three environment variables into a running trace provider, or into null when tracing is
 * not asked for, a value is bad or the provider cannot start. SettingsFromEnvironment reads and
 * checks the values through one lookup; StartFromEnvironment makes an exporter option of them and
 * hands it to sdk::New. Failures end in the log, not with the caller.
 */
#include "internal/tracing/otlp/environment.h"

#include <cstdlib>

#include "internal/core/format.h"
#include "internal/tracing/jaeger/jaeger.h"
#include "internal/tracing/otlp/otlp.h"

namespace vvz::tracing::otlp {

std::optional<bool> ParseBool(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") return false;
  return std::nullopt;
}

core::Result<std::optional<Settings>> SettingsFromEnvironment(const Lookup& lookup) {
  auto get = [&](const char* name) -> std::string {
    if (lookup) return lookup(name).value_or("");
    const char* v = std::getenv(name);
    return v ? v : "";
  };
  Settings s;
  s.provider = get(kEnvProvider);
  s.endpoint = get(kEnvEndpoint);
  // Unset and empty look the same here. This check runs before the others, so provider "jaeger"
  // with no endpoint yields nullopt, not an error.
  if (s.provider.empty() || s.endpoint.empty()) return std::optional<Settings>();
  if (s.provider != "otlpgrpc" && s.provider != "otlphttp")
    return core::Fail(core::Errorf("unknown tracing provider {} in {}", core::Quote(s.provider), kEnvProvider));
  if (auto err = ValidateEndpoint(s.endpoint)) return core::Fail(core::Wrap(err, kEnvEndpoint));
  // Empty is sorted out first because ParseBool("") gives nullopt, which would be reported as an
  // invalid boolean.
  if (std::string insecure = get(kEnvInsecure); !insecure.empty()) {
    auto b = ParseBool(insecure);
    if (!b) return core::Fail(core::Errorf("{}: invalid boolean {}", kEnvInsecure, core::Quote(insecure)));
    s.insecure = *b;
  }
  return std::optional<Settings>(s);
}

std::shared_ptr<sdk::Provider> StartFromEnvironment(const core::Context& ctx, const logger::LoggerPtr& log,
                                                    const Lookup& lookup, std::string service_name) {
  auto settings = SettingsFromEnvironment(lookup);
  if (!settings) {
    log->Warnw("tracing is off: bad setting", "error", settings.error());
    return nullptr;
  }
  if (!*settings) return nullptr;
  const Settings& s = **settings;
  // Two branches are enough: SettingsFromEnvironment has already refused other provider names.
  auto exporter = s.provider == "otlpgrpc" ? WithOTLPgRPC(ctx, s.endpoint, s.insecure)
                                           : WithOTLPHTTP(ctx, s.endpoint, s.insecure);
  auto provider =
      sdk::New({sdk::WithServiceName(std::move(service_name)), sdk::WithPropagator(jaeger::New()), exporter});
  if (!provider) {
    log->Warnw("tracing is off: failed to start", "error", provider.error());
    return nullptr;
  }
  log->Debugw("tracing started", "provider", s.provider, "endpoint", s.endpoint, "insecure", s.insecure);
  return *provider;
}

}  // namespace vvz::tracing::otlp
