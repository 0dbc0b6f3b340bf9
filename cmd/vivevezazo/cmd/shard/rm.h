/*
 * Declares the command object that removes a shard's instances from nodes: public fields receive
 * the flags, and exec reads them together with the connection settings, logger and shard name kept
 * from construction.
 */
#pragma once
// "shard rm": standby instances of the shard leave the given hosts.

#include <memory>
#include <string>
#include <vector>

#include "cmd/command.h"
#include "cmd/settings.h"
#include "internal/cluster/store.h"

namespace vvz::cmd::vivevezazo::cmd::shard {

class CommandRM final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandRM(::vvz::cmd::CommonSettingsShard settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }
  core::Error exec(const core::Context& ctx);

  std::vector<std::string> nodes;
  bool force = false;
  bool yes = false;

 private:
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
  // Not owned, and may be null; exec reads it at run time and refuses a null or empty name.
  const std::string* shard_;
};

std::shared_ptr<CommandRM> NewCommandRM(::vvz::cmd::CommonSettingsShard settings);

}  // namespace vvz::cmd::vivevezazo::cmd::shard
