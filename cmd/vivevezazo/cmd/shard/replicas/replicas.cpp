/*
 * Assembles the replicas level of the command tree. It attaches the reinit command and shares
 * ownership of its object, because that command's callback points back into it.
 */
#include "cmd/vivevezazo/cmd/shard/replicas/replicas.h"

namespace vvz::cmd::vivevezazo::cmd::shard::replicas {

CommandReplicas::CommandReplicas(::vvz::cmd::CommonSettingsShard settings)
    : srcCommand_(::vvz::cmd::NewCommand("replicas", "Manage shard replicas")),
      reinit_(std::make_shared<CommandReinit>(settings)) {
  srcCommand_->add_subcommand(reinit_->Command());
}

std::shared_ptr<CommandReplicas> NewCommandReplicas(::vvz::cmd::CommonSettingsShard settings) {
  return std::make_shared<CommandReplicas>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd::shard::replicas
