#pragma once
// "cluster repfactor set": stores a new replication factor and records
// the change as a configuration revision.

#include <memory>

#include "cmd/command.h"
#include "cmd/settings.h"
#include "internal/cluster/store.h"

namespace vvz::cmd::vivevezazo::cmd::clustercmd::repfactor {

class CommandSet final {
 public:
  explicit CommandSet(::vvz::cmd::CommonSettings* settings);
  std::shared_ptr<::vvz::cmd::Command> Command() const { return srcCommand_; }
  core::Error clusterWork(const core::Context& ctx, const cluster::ClusterStorePtr& store) const;

  // -1 until given: refused by the case.
  int repfactor = -1;

 private:
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
};

std::shared_ptr<CommandSet> NewCommandSet(::vvz::cmd::CommonSettings* settings);

}  // namespace vvz::cmd::vivevezazo::cmd::clustercmd::repfactor
