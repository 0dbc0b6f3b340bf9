/*
 * Declares the object behind the command, which owns both the parsed flag values and the command
 * that fills them.
 */
#pragma once
// "nodes add": new replication groups, one per given host.

#include <memory>
#include <string>
#include <vector>

#include "cmd/command.h"
#include "cmd/settings.h"
#include "internal/cluster/store.h"

namespace vvz::cmd::vivevezazo::cmd::nodes {

class CommandAdd final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandAdd(::vvz::cmd::CommonSettings* settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }

  // Entry point of the run: checks the host list, then reaches clusterWork through a callback.
  core::Error exec(const core::Context& ctx);
  core::Error clusterWork(const core::Context& ctx, const cluster::ClusterStorePtr& store,
                          const std::vector<std::string>& nodes);

  // Target of --nodes, still unsplit; exec trims and splits it.
  std::string nodesString;
  bool norebalance = false;

 private:
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  // Not owned: it points into the settings given to the constructor and must stay valid until the
  // command has run.
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
  std::shared_ptr<const entities::cluster::ParamProvider> paramStore_;
};

std::shared_ptr<CommandAdd> NewCommandAdd(::vvz::cmd::CommonSettings* settings);

}  // namespace vvz::cmd::vivevezazo::cmd::nodes
