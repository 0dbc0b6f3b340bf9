/*
 * Declares the switchover command object, whose public fields receive the options that exec reads
 * later.
 */
#pragma once
// "shard switch": the shard's primary moves to another of its instances.

#include <memory>
#include <string>

#include "cmd/command.h"
#include "cmd/settings.h"
#include "internal/cluster/store.h"

namespace vvz::cmd::vivevezazo::cmd::shard {

class CommandSwitchOver final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandSwitchOver(::vvz::cmd::CommonSettingsShard settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }
  core::Error exec(const core::Context& ctx);

  // Empty when the option is not given; exec then sets no target on the case.
  std::string newMaster;
  bool yes = false;

 private:
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  ::vvz::cmd::CommonSettingsShard settings_;
  // A bare pointer taken from the common settings and not owned, so those settings' configuration
  // must outlive the command.
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
};

std::shared_ptr<CommandSwitchOver> NewCommandSwitchOver(::vvz::cmd::CommonSettingsShard settings);

}  // namespace vvz::cmd::vivevezazo::cmd::shard
