#pragma once
// "help [command]": the help of any command of the tree.

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "cmd/command.h"

namespace vvz::cmd::vivevezazo::cmd {

::vvz::cmd::CommandPtr NewCommandHelp(CLI::App* root);

// The command that a help path names, from the root down; nullptr when a
// name is not a subcommand of the one before it.
CLI::App* FindHelpTopic(CLI::App* root, const std::vector<std::string>& path);

}  // namespace vvz::cmd::vivevezazo::cmd
