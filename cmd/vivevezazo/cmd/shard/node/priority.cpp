/*
 * Groups the two priority commands under one parent and owns both objects.
 */
#include "cmd/vivevezazo/cmd/shard/node/priority.h"


namespace vvz::cmd::vivevezazo::cmd::shard::node {

CommandPriority::CommandPriority(::vvz::cmd::CommonSettingsShard settings)
    : srcCommand_(::vvz::cmd::NewCommand("priority", "Manage shard node priority")),
      reset_(NewCommandReset(settings)),
      set_(NewCommandSet(settings)) {
  // The run callback of each child holds a bare pointer to that child, so reset_ and set_ must
  // stay members.
  srcCommand_->add_subcommand(reset_->Command());
  srcCommand_->add_subcommand(set_->Command());
}

std::shared_ptr<CommandPriority> NewCommandShardPriority(::vvz::cmd::CommonSettingsShard settings) {
  return std::make_shared<CommandPriority>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd::shard::node
