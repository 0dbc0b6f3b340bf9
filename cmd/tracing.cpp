/*
 * Holds at most one tracing provider for the whole process in a mutex-guarded slot. Starting
 * checks the environment step by step and fills the slot last, so a start that fails leaves it as
 * it was. Stopping empties the slot and closes what was in it.
 */
#include "cmd/tracing.h"

#include <cstdlib>
#include <memory>
#include <mutex>

#include "internal/logger/silent/silent.h"
#include "internal/tracing/otlp/environment.h"

namespace vvz::cmd {
namespace {
std::mutex g_mu;
std::shared_ptr<tracing::sdk::Provider> g_provider;
}  // namespace

core::Error StartTracing(const core::Context& ctx, const std::string& serviceName) {
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? v : "";
  };
  const std::string provider_name = env(tracing::otlp::kEnvProvider);
  if (provider_name.empty()) return {};
  if (provider_name != "otlpgrpc" && provider_name != "otlphttp") return core::New("invalid value of tracing provider");
  if (env(tracing::otlp::kEnvEndpoint).empty()) return core::New("invalid value of tracing endpoint");
  auto settings = tracing::otlp::SettingsFromEnvironment();
  if (!settings) return settings.error();
  // Settings can be absent without an error; the start then succeeds with nothing stored.
  if (!*settings) return {};
  auto provider = tracing::otlp::StartFromEnvironment(ctx, logger::silent::New(), {}, serviceName);
  if (!provider) return core::New("failed to create tracing provider");
  std::lock_guard lock(g_mu);
  g_provider = std::move(provider);
  return {};
}

core::Error StopTracing(const core::Context& ctx) {
  // Moved out under the lock but closed after its release: a slow Close blocks no other caller,
  // and of two concurrent stops only one gets the provider.
  std::shared_ptr<tracing::sdk::Provider> provider;
  {
    std::lock_guard lock(g_mu);
    provider = std::move(g_provider);
    g_provider.reset();
  }
  if (!provider) return {};
  return provider->Close(ctx);
}

}  // namespace vvz::cmd
