/*
 * Builds the parent command by creating each node command from the same settings and attaching it
 * as a subcommand.
 */
#include "cmd/vivevezazo/cmd/nodes/nodes.h"

namespace vvz::cmd::vivevezazo::cmd::nodes {

CommandNodes::CommandNodes(::vvz::cmd::CommonSettings* settings)
    : srcCommand_(::vvz::cmd::NewCommand("nodes", "Manage nodes")),
      cfg_(settings->Config),
      log_(settings->Logger),
      add_(NewCommandAdd(settings)),
      replace_(NewCommandReplace(settings)),
      rm_(NewCommandRm(settings)),
      start_(NewCommandStart(settings)),
      stop_(NewCommandStop(settings)),
      restart_(NewCommandRestart(settings)) {
  // Only the inner command is attached here. The objects whose members its options and callbacks
  // use are kept alive by the fields of this class.
  srcCommand_->add_subcommand(add_->Command());
  srcCommand_->add_subcommand(replace_->Command());
  srcCommand_->add_subcommand(rm_->Command());
  srcCommand_->add_subcommand(start_->Command());
  srcCommand_->add_subcommand(stop_->Command());
  srcCommand_->add_subcommand(restart_->Command());
}

std::shared_ptr<CommandNodes> NewCommandNodes(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandNodes>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd::nodes
