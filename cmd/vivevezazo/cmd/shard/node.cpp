/*
 * Builds one level of the command tree: the constructor creates the priority command, hangs it
 * under its own, and keeps the object behind it as a member.
 */
#include "cmd/vivevezazo/cmd/shard/node.h"

namespace vvz::cmd::vivevezazo::cmd::shard {

CommandShardNode::CommandShardNode(::vvz::cmd::CommonSettingsShard settings)
    : srcCommand_(::vvz::cmd::NewCommand("node", "Manage shard node")),
      priority_(node::NewCommandShardPriority(settings)) {
  srcCommand_->add_subcommand(priority_->Command());
}

std::shared_ptr<CommandShardNode> NewCommandShardNode(::vvz::cmd::CommonSettingsShard settings) {
  return std::make_shared<CommandShardNode>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd::shard
