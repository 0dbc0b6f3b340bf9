/*
 * Keeps one mutex-guarded map from check type to builder for the whole process, and lets each
 * Registry combine those shared builders with its own store and logger. Register writes the map
 * under an exclusive lock; GetCheck and ListChecksTypes read it under a shared one. A type must be
 * registered before GetCheck asks for it, or the lookup fails.
 */
#include "internal/cases/schema/verify/registry/registry.h"

#include <map>
#include <shared_mutex>

#include "internal/core/format.h"
#include "internal/logger/silent/silent.h"

namespace vvz::cases::schema::verify::registry {

namespace {

struct Table {
  std::shared_mutex mu;
  std::map<std::string, Builder, std::less<>> builders;
};

// Built on first use, so that start-up code of any unit may register.
Table& Builders() {
  static Table table;
  return table;
}

}  // namespace

void Register(std::string type, Builder builder) {
  auto& t = Builders();
  std::unique_lock lock(t.mu);
  t.builders[std::move(type)] = std::move(builder);
}

Registry::Registry(ClusterStorePtr cs) : cs_(std::move(cs)), log_(logger::silent::New()) {}

Registry& Registry::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}

core::Result<CheckPtr> Registry::GetCheck(std::string_view type) {
  Builder builder;
  {
    auto& t = Builders();
    std::shared_lock lock(t.mu);
    auto it = t.builders.find(type);
    if (it == t.builders.end()) return core::Fail(core::Errorf("unknown verifier {}", core::Quote(type)));
    // Copied so that the builder runs after the lock is released; one that called Register itself
    // would otherwise deadlock.
    builder = it->second;
  }
  return builder(cs_, log_);
}

std::vector<std::string> Registry::ListChecksTypes() {
  auto& t = Builders();
  std::shared_lock lock(t.mu);
  std::vector<std::string> out;
  out.reserve(t.builders.size());
  for (const auto& [type, b] : t.builders) out.push_back(type);
  return out;
}

std::shared_ptr<Registry> New(ClusterStorePtr cs) { return std::make_shared<Registry>(std::move(cs)); }

}  // namespace vvz::cases::schema::verify::registry
