#pragma once
// "cluster topology": every replication group's instances with host,
// port, keeper, status and priority, as a table, text or JSON.

#include <iosfwd>
#include <memory>
#include <string>

#include "cmd/command.h"
#include "cmd/settings.h"
#include "internal/cluster/store.h"

namespace vvz::cmd::vivevezazo::cmd::clustercmd {

class CommandTopology final {
 public:
  explicit CommandTopology(::vvz::cmd::CommonSettings* settings);
  std::shared_ptr<::vvz::cmd::Command> Command() const { return srcCommand_; }
  // The report of the store's cluster written to out.
  core::Error clusterWork(const core::Context& ctx, const cluster::ClusterStorePtr& store, std::ostream& out) const;

  std::string format = "table";
  std::string sort = "host";

 private:
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
};

std::shared_ptr<CommandTopology> NewCommandTopology(::vvz::cmd::CommonSettings* settings);

}  // namespace vvz::cmd::vivevezazo::cmd::clustercmd
