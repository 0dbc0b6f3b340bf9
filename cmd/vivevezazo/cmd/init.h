/*
 * Declares the command object whose exec gathers the specification and whose private clusterWork
 * runs inside the cluster-work frame. Options are parsed into the private members, which exec
 * reads afterwards.
 */
#pragma once
// "init": a new cluster from a specification.

#include <memory>
#include <string>
#include <vector>

#include "cmd/command.h"
#include "cmd/settings.h"
#include "internal/cluster/store.h"

namespace vvz::cmd::vivevezazo::cmd {

class CommandInit final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandInit(::vvz::cmd::CommonSettings* settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }

  core::Error exec(const core::Context& ctx);

 private:
  core::Error clusterWork(const core::Context& ctx, const cluster::ClusterStorePtr& store, const std::string& spec);

  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  std::string specFile_;
  // Matches the default_val(20) given to the option in the constructor; change both together.
  int keepConfigRevisions_ = 20;
  bool yes_ = false;
  std::shared_ptr<const entities::cluster::ParamProvider> paramStore_;
  std::vector<std::string> args_;
};

std::shared_ptr<CommandInit> NewCommandInit(::vvz::cmd::CommonSettings* settings);

}  // namespace vvz::cmd::vivevezazo::cmd
