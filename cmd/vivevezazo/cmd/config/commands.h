#pragma once
// The config commands beside "config update": generate, get, verify,
// rollback and revisions; "config update credentials" and "config update
// ip"; and the root's "set", "unset" and "upgrade".

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cmd/command.h"
#include "cmd/settings.h"
#include "internal/cluster/store.h"
#include "internal/core/duration.h"

namespace vvz::cmd::vivevezazo::cmd::config {

// The command-line object and what every config command keeps of the
// common settings.
class ConfigCommand : public ::vvz::cmd::CommandObject {
 public:
  ConfigCommand(::vvz::cmd::CommonSettings* settings, std::string name, std::string description)
      : srcCommand_(::vvz::cmd::NewCommand(std::move(name), std::move(description))),
        cfg_(settings->Config),
        log_(settings->Logger),
        paramStore_(settings->ParamStore) {}
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }

 protected:
  // Runs work in the cluster-work frame.
  core::Error InFrame(const core::Context& ctx,
                      const std::function<core::Error(const core::Context&, const cluster::ClusterStorePtr&)>& work);
  // The --wait text as a duration ("invalid argument ... for "-w, --wait" flag").
  core::Result<core::Duration> ParseWait() const;

  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
  std::shared_ptr<const entities::cluster::ParamProvider> paramStore_;
  std::string waitText_ = "60m";
};

std::shared_ptr<::vvz::cmd::CommandObject> NewCommandGenerate(::vvz::cmd::CommonSettings* settings);
std::shared_ptr<::vvz::cmd::CommandObject> NewCommandVerify(::vvz::cmd::CommonSettings* settings);
std::shared_ptr<::vvz::cmd::CommandObject> NewCommandGet(::vvz::cmd::CommonSettings* settings);
std::shared_ptr<::vvz::cmd::CommandObject> NewCommandRevisions(::vvz::cmd::CommonSettings* settings);
std::shared_ptr<::vvz::cmd::CommandObject> NewCommandRollback(::vvz::cmd::CommonSettings* settings);
std::shared_ptr<::vvz::cmd::CommandObject> NewCommandSet(::vvz::cmd::CommonSettings* settings);
std::shared_ptr<::vvz::cmd::CommandObject> NewCommandUnset(::vvz::cmd::CommonSettings* settings);
std::shared_ptr<::vvz::cmd::CommandObject> NewCommandIP(::vvz::cmd::CommonSettings* settings);
std::shared_ptr<::vvz::cmd::CommandObject> NewCommandUpgrade(::vvz::cmd::CommonSettings* settings);
std::shared_ptr<::vvz::cmd::CommandObject> NewCommandCredentials(::vvz::cmd::CommonSettings* settings);

}  // namespace vvz::cmd::vivevezazo::cmd::config
