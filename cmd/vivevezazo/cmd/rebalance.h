#pragma once
// "rebalance": moves partitions between replication groups until they are
// evenly spread; with --force, tables placed by hand take part again.

#include <memory>

#include "cmd/command.h"
#include "cmd/settings.h"
#include "internal/cluster/rebalance/service.h"
#include "internal/cluster/store.h"

namespace vvz::cmd::vivevezazo::cmd {

// The rebalance service over the store, with the command's logger.
core::Result<cluster::rebalance::ServicePtr> NewRebalanceService(const cluster::ClusterStorePtr& store,
                                                                 logger::LoggerPtr log);

class CommandRebalance final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandRebalance(::vvz::cmd::CommonSettings* settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }
  core::Error clusterWork(const core::Context& ctx, const cluster::ClusterStorePtr& store) const;

  bool force = false;

 private:
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
};

std::shared_ptr<CommandRebalance> NewCommandRebalance(::vvz::cmd::CommonSettings* settings);

}  // namespace vvz::cmd::vivevezazo::cmd
