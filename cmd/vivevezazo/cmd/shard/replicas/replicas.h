/*
 * Declares a parent command object and the reinit command object it holds. Each keeps its own
 * parser command behind Command(), and the reinit object carries its settings and option values
 * with it from construction to exec.
 */
#pragma once
// "shard replicas": the commands on a shard's standbys.

#include <memory>

#include "cmd/command.h"
#include "cmd/settings.h"

namespace vvz::cmd::vivevezazo::cmd::shard::replicas {

class CommandReinit final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandReinit(::vvz::cmd::CommonSettingsShard settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }
  // Takes no options as arguments, so yes, noWait and node have to be set on the object before the
  // call.
  core::Error exec(const core::Context& ctx);

  bool yes = false;
  bool noWait = false;
  std::string node;

 private:
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  ::vvz::cmd::CommonSettingsShard settings_;
};

class CommandReplicas final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandReplicas(::vvz::cmd::CommonSettingsShard settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }

 private:
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  // Shared ownership keeps the reinit object alive at least as long as its parent.
  std::shared_ptr<CommandReinit> reinit_;
};

std::shared_ptr<CommandReplicas> NewCommandReplicas(::vvz::cmd::CommonSettingsShard settings);

}  // namespace vvz::cmd::vivevezazo::cmd::shard::replicas
