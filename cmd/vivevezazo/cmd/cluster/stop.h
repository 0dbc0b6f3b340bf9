#pragma once
// "cluster stop": every instance of the cluster stopped through the
// layout, after a confirmation unless --yes.

#include <memory>
#include <string>

#include "cmd/command.h"
#include "cmd/settings.h"

namespace vvz::cmd::vivevezazo::cmd::clustercmd {

class CommandStop final {
 public:
  explicit CommandStop(::vvz::cmd::CommonSettings* settings);
  std::shared_ptr<::vvz::cmd::Command> Command() const { return srcCommand_; }
  core::Error exec(const core::Context& ctx);

  bool yes = false;
  // The reason, recorded only with the command line in the history.
  std::string message;

 private:
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
};

std::shared_ptr<CommandStop> NewCommandStop(::vvz::cmd::CommonSettings* settings);

}  // namespace vvz::cmd::vivevezazo::cmd::clustercmd
