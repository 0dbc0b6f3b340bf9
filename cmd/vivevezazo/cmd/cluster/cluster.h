#pragma once
// "cluster": the commands that act on the whole cluster (repfactor, start,
// stop, topology).

#include <memory>
#include <utility>

#include "cmd/command.h"
#include "cmd/settings.h"
#include "cmd/vivevezazo/cmd/cluster/repfactor.h"
#include "cmd/vivevezazo/cmd/cluster/stop.h"
#include "cmd/vivevezazo/cmd/cluster/topology.h"

namespace vvz::cmd::vivevezazo::cmd::clustercmd {

class CommandCluster final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandCluster(::vvz::cmd::CommonSettings* settings);
  decltype(std::declval<const ::vvz::cmd::CommandObject&>().Command()) Command() const override {
    return srcCommand_;
  }
  // "cluster start": the start case in the cluster-work frame.
  core::Error start(const core::Context& ctx);

 private:
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  std::shared_ptr<::vvz::cmd::Command> start_;
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
  std::shared_ptr<CommandRepfactor> repfactor_;
  std::shared_ptr<CommandStop> stop_;
  std::shared_ptr<CommandTopology> topology_;
};

std::shared_ptr<CommandCluster> NewCommandCluster(::vvz::cmd::CommonSettings* settings);

}  // namespace vvz::cmd::vivevezazo::cmd::clustercmd
