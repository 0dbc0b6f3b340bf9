#include "cmd/vivevezazo/cmd/nodes/nodes.h"

namespace vvz::cmd::vivevezazo::cmd::nodes {

CommandNodes::CommandNodes(::vvz::cmd::CommonSettings* settings)
    : srcCommand_(::vvz::cmd::NewCommand("nodes", "Manage nodes")),
      cfg_(settings->Config),
      log_(settings->Logger),
      add_(NewCommandAdd(settings)) {
  srcCommand_->add_subcommand(add_->Command());
}

std::shared_ptr<CommandNodes> NewCommandNodes(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandNodes>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd::nodes
