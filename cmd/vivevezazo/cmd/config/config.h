/*
 * Declares the command object that holds one command node together with its update subcommand and
 * further subcommands, all kept through shared pointers.
 */
#pragma once
// "config": the commands that read or change the cluster's configuration.

#include <memory>
#include <utility>
#include <vector>

#include "cmd/command.h"
#include "cmd/settings.h"
#include "cmd/vivevezazo/cmd/config/update.h"

namespace vvz::cmd::vivevezazo::cmd::config {

class CommandConfig final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandConfig(::vvz::cmd::CommonSettings* settings);
  // The return type is taken from the base class by decltype, so the override follows it if it
  // changes.
  decltype(std::declval<const ::vvz::cmd::CommandObject&>().Command()) Command() const override {
    return srcCommand_;
  }

 private:
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  std::shared_ptr<CommandUpdate> update_;
  std::vector<std::shared_ptr<::vvz::cmd::CommandObject>> others_;
};

std::shared_ptr<CommandConfig> NewCommandConfig(::vvz::cmd::CommonSettings* settings);

}  // namespace vvz::cmd::vivevezazo::cmd::config
