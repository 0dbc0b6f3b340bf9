#pragma once
// "help [command]": the help of any command of the tree.

#include "internal/cli/cli.h"

#include <string>
#include <vector>

#include "cmd/command.h"

namespace vvz::cmd::vivevezazo::cmd {

::vvz::cmd::CommandPtr NewCommandHelp(cli::Command* root);

// The command that a help path names, from the root down; nullptr when a
// name is not a subcommand of the one before it.
cli::Command* FindHelpTopic(cli::Command* root, const std::vector<std::string>& path);

}  // namespace vvz::cmd::vivevezazo::cmd
