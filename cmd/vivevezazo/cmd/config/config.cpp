/*
 * Assembles the config command tree from command objects built elsewhere, and keeps those objects
 * alive next to the tree.
 */
#include "cmd/vivevezazo/cmd/config/config.h"

#include "cmd/vivevezazo/cmd/config/commands.h"

namespace vvz::cmd::vivevezazo::cmd::config {

CommandConfig::CommandConfig(::vvz::cmd::CommonSettings* settings)
    : srcCommand_(::vvz::cmd::NewCommand("config", "Manage korvane configuration file")),
      update_(NewCommandUpdate(settings)) {
  // update_ is in this list too, so the loop below attaches it like the rest.
  others_ = {NewCommandGenerate(settings), NewCommandGet(settings), NewCommandVerify(settings), update_,
             NewCommandRollback(settings), NewCommandRevisions(settings)};
  for (const auto& c : others_) srcCommand_->add_subcommand(c->Command());
  // Added to others_ after that loop, so these two hang under update and not directly under
  // config.
  for (auto* make : {&NewCommandCredentials, &NewCommandIP}) {
    others_.push_back(make(settings));
    update_->Command()->add_subcommand(others_.back()->Command());
  }
}

std::shared_ptr<CommandConfig> NewCommandConfig(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandConfig>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd::config
