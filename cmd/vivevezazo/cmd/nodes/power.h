#pragma once
// "nodes start", "nodes stop" and "nodes restart": the stopped marks of
// whole hosts change and the hosts' daemons are waited for.

#include <memory>
#include <string>

#include "cmd/command.h"
#include "cmd/settings.h"

namespace vvz::cmd::vivevezazo::cmd::nodes {

enum class PowerOp { Start, Stop, Restart };

class CommandPower final : public ::vvz::cmd::CommandObject {
 public:
  CommandPower(::vvz::cmd::CommonSettings* settings, PowerOp op);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }
  core::Error exec(const core::Context& ctx);

  std::string nodesString;
  bool noWait = false;

 private:
  PowerOp op_;
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
};

std::shared_ptr<CommandPower> NewCommandStart(::vvz::cmd::CommonSettings* settings);
std::shared_ptr<CommandPower> NewCommandStop(::vvz::cmd::CommonSettings* settings);
std::shared_ptr<CommandPower> NewCommandRestart(::vvz::cmd::CommonSettings* settings);

}  // namespace vvz::cmd::vivevezazo::cmd::nodes
