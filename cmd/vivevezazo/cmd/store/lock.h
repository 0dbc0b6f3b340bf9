/*
 * Declares the command object that keeps the chosen output format and, for its work on the store,
 * writes to a stream supplied by the caller.
 */
#pragma once
// "store lock": who holds the cluster's metadata lock, as text or JSON.

#include <memory>
#include <ostream>
#include <string>

#include "cmd/command.h"
#include "cmd/settings.h"
#include "internal/cluster/store.h"

namespace vvz::cmd::vivevezazo::cmd::store {

class CommandGetLock final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandGetLock(::vvz::cmd::CommonSettings* settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }
  core::Error clusterWork(const core::Context& ctx, const cluster::ClusterStorePtr& store, std::ostream& out) const;

  // Bound to --format; only "text" and "json" get past the check made when the command runs.
  std::string format = "text";

 private:
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
};

std::shared_ptr<CommandGetLock> NewCommandGetLock(::vvz::cmd::CommonSettings* settings);

}  // namespace vvz::cmd::vivevezazo::cmd::store
