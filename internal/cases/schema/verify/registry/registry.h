#pragma once
// The process-wide table of check builders, filled by each check package's
// start-up code, and the Registry that builds a fresh check from it on
// every request.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cases/schema/verify/verify.h"

namespace vvz::cases::schema::verify::registry {

using Builder = std::function<core::Result<CheckPtr>(ClusterStorePtr, logger::LoggerPtr)>;

// Stores the builder under the type; a later one replaces it.
void Register(std::string type, Builder builder);

// The builder of a check package: its New over the store, then WithLogger.
template <class NewFn>
Builder MakeBuilder(NewFn newCheck) {
  return [newCheck](ClusterStorePtr cs, logger::LoggerPtr log) -> core::Result<CheckPtr> {
    auto c = newCheck(std::move(cs));
    if (!c) return core::Fail(c.error());
    (*c)->WithLogger(std::move(log));
    return CheckPtr(*c);
  };
}

class Registry final : public verify::Registry {
 public:
  explicit Registry(ClusterStorePtr cs);
  Registry& WithLogger(logger::LoggerPtr log);
  // "unknown verifier %q" for a type nobody registered.
  core::Result<CheckPtr> GetCheck(std::string_view type) override;
  // In no particular order.
  std::vector<std::string> ListChecksTypes() override;

 private:
  ClusterStorePtr cs_;
  logger::LoggerPtr log_;
};

std::shared_ptr<Registry> New(ClusterStorePtr cs);

}  // namespace vvz::cases::schema::verify::registry
