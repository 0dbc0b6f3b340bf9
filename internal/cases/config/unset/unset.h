#pragma once
// Removing server parameters from every replication group: the stored
// template without the named parameters goes to the updater, together
// with the names to remove.
//
//   auto c = unset::NewCase(store, updater);
//   c->WithParams(names).WithForce(force).WithWait(wait).WithLogger(log);
//   auto err = c->Exec(ctx);

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cases/config/set/set.h"
#include "internal/core/context.h"
#include "internal/core/duration.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/spec.h"
#include "internal/logger/logger.h"

namespace vvz::cases::config::unset {

class Updater {
 public:
  virtual ~Updater() = default;
  virtual core::Error Exec(const core::Context& ctx, std::string_view spec, bool force, core::Duration wait,
                           const std::vector<std::string>& names) = 0;
};
using UpdaterPtr = std::shared_ptr<Updater>;

// The same store view and refusals as set's.
using set::ClusterStore;
using set::ClusterStorePtr;
using set::ErrNoParams;
using set::ErrNotInitialized;

// The parameters unset never removes.
const std::set<std::string>& CriticalParameters();

// Removes the names the table holds, refusing a critical one with
// "Cannot unset critical parameter: %s"; names it does not hold are
// skipped.
core::Result<entities::shard::PGParameters> DeleteKeysFromPgParameters(const core::Context& ctx,
                                                                       entities::shard::PGParameters table,
                                                                       const std::vector<std::string>& names,
                                                                       const logger::LoggerPtr& log);

class Case {
 public:
  Case(ClusterStorePtr store, UpdaterPtr updater);
  Case& WithParams(std::vector<std::string> names);
  Case& WithForce(bool force);
  Case& WithWait(core::Duration wait);
  Case& WithLogger(logger::LoggerPtr log);
  core::Error Exec(const core::Context& ctx) const;

 private:
  logger::LoggerPtr log_;
  std::vector<std::string> names_;
  UpdaterPtr updater_;
  ClusterStorePtr store_;
  bool force_ = false;
  core::Duration wait_{};
};

std::shared_ptr<Case> NewCase(ClusterStorePtr store, UpdaterPtr updater);

}  // namespace vvz::cases::config::unset
