/*
 * Keeps the parent command-line node together with the object behind its subcommand.
 */
#pragma once
// "cluster repfactor": the replication-factor commands (set).

#include <memory>

#include "cmd/command.h"
#include "cmd/settings.h"
#include "cmd/vivevezazo/cmd/cluster/repfactor/set.h"

namespace vvz::cmd::vivevezazo::cmd::clustercmd {

class CommandRepfactor final {
 public:
  explicit CommandRepfactor(::vvz::cmd::CommonSettings* settings);
  std::shared_ptr<::vvz::cmd::Command> Command() const { return srcCommand_; }

 private:
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  // Must live as long as srcCommand_ can run: the subcommand's callback holds a raw pointer to
  // this object.
  std::shared_ptr<repfactor::CommandSet> set_;
};

std::shared_ptr<CommandRepfactor> NewCommandRepfactor(::vvz::cmd::CommonSettings* settings);

}  // namespace vvz::cmd::vivevezazo::cmd::clustercmd
