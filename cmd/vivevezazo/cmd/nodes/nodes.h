/*
 * Declares the parent command together with shared ownership of its children, so that whoever
 * holds the parent keeps the whole group usable.
 */
#pragma once
// "nodes": the node commands of the cluster (add, replace, rm, start, stop
// and restart).

#include <memory>

#include "cmd/command.h"
#include "cmd/settings.h"
#include "cmd/vivevezazo/cmd/nodes/add.h"
#include "cmd/vivevezazo/cmd/nodes/power.h"
#include "cmd/vivevezazo/cmd/nodes/rm.h"

namespace vvz::cmd::vivevezazo::cmd::nodes {

class CommandNodes final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandNodes(::vvz::cmd::CommonSettings* settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }

 private:
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
  // These must live as long as srcCommand_ can be parsed or run, since add_, for one, registers a
  // callback that points back to itself.
  std::shared_ptr<CommandAdd> add_;
  std::shared_ptr<CommandReplace> replace_;
  std::shared_ptr<CommandRm> rm_;
  std::shared_ptr<CommandPower> start_, stop_, restart_;
};

std::shared_ptr<CommandNodes> NewCommandNodes(::vvz::cmd::CommonSettings* settings);

}  // namespace vvz::cmd::vivevezazo::cmd::nodes
