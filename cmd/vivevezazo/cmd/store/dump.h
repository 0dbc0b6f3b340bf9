#pragma once
// "store dump": the cluster's store entries as the store dump file, to a
// file (mode 0600) or to standard output.

#include <memory>
#include <ostream>
#include <string>

#include "cmd/command.h"
#include "cmd/settings.h"
#include "internal/cluster/store.h"

namespace vvz::cmd::vivevezazo::cmd::store {

class CommandStoreDump final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandStoreDump(::vvz::cmd::CommonSettings* settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }
  core::Error clusterWork(const core::Context& ctx, const cluster::ClusterStorePtr& store, std::ostream& out) const;

  std::string file = "-";

 private:
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
};

std::shared_ptr<CommandStoreDump> NewCommandStoreDump(::vvz::cmd::CommonSettings* settings);

}  // namespace vvz::cmd::vivevezazo::cmd::store
