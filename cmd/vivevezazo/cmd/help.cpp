#include "cmd/vivevezazo/cmd/help.h"

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/format.h"

namespace vvz::cmd::vivevezazo::cmd {

::vvz::cmd::CommandPtr NewCommandHelp(CLI::App* root) {
  auto c = ::vvz::cmd::NewCommand("help", "Help about any command");
  auto path = std::make_shared<std::vector<std::string>>();
  c->add_option("command", *path, "the command to show the help of");
  c->Run([root, path](const core::Context&) -> core::Error {
    CLI::App* target = FindHelpTopic(root, *path);
    if (!target) return core::Errorf("unknown help topic {}", core::V(*path));
    std::cout << target->help();
    return {};
  });
  return c;
}

CLI::App* FindHelpTopic(CLI::App* root, const std::vector<std::string>& path) {
  CLI::App* target = root;
  for (const auto& name : path) {
    CLI::App* next = nullptr;
    try {
      next = target->get_subcommand(name);
    } catch (const CLI::OptionNotFound&) {
    }
    if (!next) return nullptr;
    target = next;
  }
  return target;
}

}  // namespace vvz::cmd::vivevezazo::cmd
