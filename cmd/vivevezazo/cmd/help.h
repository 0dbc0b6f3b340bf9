#pragma once
// "help [command]": the help of any command of the tree.

#include <CLI/CLI.hpp>

#include "cmd/command.h"

namespace vvz::cmd::vivevezazo::cmd {

::vvz::cmd::CommandPtr NewCommandHelp(CLI::App* root);

}  // namespace vvz::cmd::vivevezazo::cmd
