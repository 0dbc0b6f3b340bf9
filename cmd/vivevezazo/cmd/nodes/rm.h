/*
 * Declares two command objects whose public fields are filled by flag parsing and read by exec
 * when the command runs.
 */
#pragma once
// "nodes rm" and "nodes replace".

#include <memory>
#include <string>

#include "cmd/command.h"
#include "cmd/settings.h"

namespace vvz::cmd::vivevezazo::cmd::nodes {

class CommandRm final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandRm(::vvz::cmd::CommonSettings* settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }
  core::Error exec(const core::Context& ctx);

  // Bound to --nodes in the constructor and split at commas only in exec.
  std::string nodesString;
  bool yes = false;

 private:
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  // Plain pointer taken from the settings and not owned here; it must stay valid until exec has
  // finished.
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
};

class CommandReplace final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandReplace(::vvz::cmd::CommonSettings* settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }
  core::Error exec(const core::Context& ctx);

  std::string oldHost, newHost;
  // When true, exec skips the confirmation prompt.
  bool yes = false;
  // Handed to the replace case, which exec builds on each run.
  bool noWait = false;

 private:
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
};

std::shared_ptr<CommandRm> NewCommandRm(::vvz::cmd::CommonSettings* settings);
std::shared_ptr<CommandReplace> NewCommandReplace(::vvz::cmd::CommonSettings* settings);

}  // namespace vvz::cmd::vivevezazo::cmd::nodes
