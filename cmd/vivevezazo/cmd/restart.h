#pragma once
// "restart": every node daemon of the cluster restarted with its
// instances, primaries first.

#include <memory>
#include <string>
#include <utility>

#include "cmd/command.h"
#include "cmd/settings.h"
#include "internal/cluster/store.h"

namespace vvz::cmd::vivevezazo::cmd {

class CommandRestart final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandRestart(::vvz::cmd::CommonSettings* settings);
  decltype(std::declval<const ::vvz::cmd::CommandObject&>().Command()) Command() const override {
    return srcCommand_;
  }
  core::Error exec(const core::Context& ctx);
  core::Error clusterWork(const core::Context& ctx, const cluster::ClusterStorePtr& store) const;

  bool yes = false;
  bool noWait = false;
  // The reason, recorded only with the command line in the history.
  std::string message;

 private:
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
};

std::shared_ptr<CommandRestart> NewCommandRestart(::vvz::cmd::CommonSettings* settings);

}  // namespace vvz::cmd::vivevezazo::cmd
