#pragma once
// "getconnstr": a client connection string listing the primaries of all
// replication groups (and, with --all, their standbys) in a new random
// order on every call.

#include <iosfwd>
#include <memory>

#include "cmd/command.h"
#include "cmd/settings.h"
#include "internal/cluster/store.h"

namespace vvz::cmd::vivevezazo::cmd {

class CommandGetConnStr final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandGetConnStr(::vvz::cmd::CommonSettings* settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }

  // Writes the string and a line break to out; nothing on an error.
  core::Error clusterWork(const core::Context& ctx, const cluster::ClusterStorePtr& store, std::ostream& out) const;

  bool uriFormat = false;
  bool all = false;

 private:
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
};

std::shared_ptr<CommandGetConnStr> NewCommandGetConnStr(::vvz::cmd::CommonSettings* settings);

}  // namespace vvz::cmd::vivevezazo::cmd
