// "shard node priority reset": the priority of the instance removed.

#include "cmd/vivevezazo/cmd/shard/node/priority.h"

namespace vvz::cmd::vivevezazo::cmd::shard::node {

std::shared_ptr<CommandReset> NewCommandReset(::vvz::cmd::CommonSettingsShard settings) {
  return std::make_shared<CommandPriorityChange>(settings, false);
}

}  // namespace vvz::cmd::vivevezazo::cmd::shard::node
