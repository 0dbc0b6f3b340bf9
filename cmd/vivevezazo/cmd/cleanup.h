/*
 * Declares the cleanup command object, whose public flags steer a single run through exec.
 */
#pragma once
// "cleanup": reports, and on request repairs, what failed rebalances and
// node operations left behind.

#include <memory>

#include "cmd/command.h"
#include "cmd/settings.h"
#include "internal/cluster/store.h"

namespace vvz::cmd::vivevezazo::cmd {

class CommandCleanup final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandCleanup(::vvz::cmd::CommonSettings* settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }
  core::Error exec(const core::Context& ctx);

  // The constructor hands these three fields to the flag parser, so the object must stay in place
  // while the command is in use.
  bool processRepGroups = false;
  bool afterRebalance = false;
  bool afterNodeOperation = false;

 private:
  core::Error clusterWork(const core::Context& ctx, const cluster::ClusterStorePtr& store) const;

  // Borrowed from the settings, not owned: it must outlive this object.
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
};

std::shared_ptr<CommandCleanup> NewCommandCleanup(::vvz::cmd::CommonSettings* settings);

}  // namespace vvz::cmd::vivevezazo::cmd
