/*
 * Prints the help of the command reached by following the given names down the command tree.
 */
#include "cmd/vivevezazo/cmd/help.h"

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/format.h"

namespace vvz::cmd::vivevezazo::cmd {

::vvz::cmd::CommandPtr NewCommandHelp(cli::Command* root) {
  auto c = ::vvz::cmd::NewCommand("help", "Help about any command");
  // The option writes into this vector and the callback reads it later, so the callback shares its
  // ownership; root is a bare pointer and must outlive the command.
  auto path = std::make_shared<std::vector<std::string>>();
  c->add_option("command", *path, "the command to show the help of");
  c->Run([root, path](const core::Context&) -> core::Error {
    cli::Command* target = FindHelpTopic(root, *path);
    if (!target) return core::Errorf("unknown help topic {}", core::V(*path));
    std::cout << target->help();
    return {};
  });
  return c;
}

// An empty path yields root itself, so plain "help" prints the top-level help.
cli::Command* FindHelpTopic(cli::Command* root, const std::vector<std::string>& path) {
  cli::Command* target = root;
  for (const auto& name : path) {
    cli::Command* next = target->get_subcommand(name);
    if (!next) return nullptr;
    target = next;
  }
  return target;
}

}  // namespace vvz::cmd::vivevezazo::cmd
