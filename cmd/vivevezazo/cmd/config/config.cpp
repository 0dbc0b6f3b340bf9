#include "cmd/vivevezazo/cmd/config/config.h"

namespace vvz::cmd::vivevezazo::cmd::config {

CommandConfig::CommandConfig(::vvz::cmd::CommonSettings* settings)
    : srcCommand_(::vvz::cmd::NewCommand("config", "Manage korvane configuration file")),
      update_(NewCommandUpdate(settings)) {
  srcCommand_->add_subcommand(update_->Command());
}

std::shared_ptr<CommandConfig> NewCommandConfig(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandConfig>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd::config
