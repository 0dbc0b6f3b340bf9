/*
 * Declares the two status commands. Each stores its options in public fields and has a clusterWork
 * that takes the store and the output stream, so the work can be called apart from option parsing.
 * The report command owns the transactions command as a child.
 */
#pragma once
// "status": the cluster's health report, and "status transactions": the
// unresolved distributed transactions.

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cmd/command.h"
#include "cmd/settings.h"
#include "internal/cluster/store.h"

namespace vvz::cmd::vivevezazo::cmd::status {

class CommandStatus final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandStatus(::vvz::cmd::CommonSettings* settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }

  // The report on out (the frame's work).
  core::Error clusterWork(const core::Context& ctx, const cluster::ClusterStorePtr& store, std::ostream& out) const;

  // The initial values are the defaults when the flags are absent, and they must be among those
  // the run callback accepts.
  std::string format = "table";
  std::string sort = "node";
  // Section names; an empty filter together with an empty exclude leaves the full report.
  std::vector<std::string> filter;
  std::vector<std::string> exclude;

 private:
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
  // Held by shared pointer because the collector is given just the bare one.
  std::shared_ptr<const entities::cluster::ParamProvider> paramStore_;
  // Keeps subcommand objects alive, since their callbacks point back at them.
  std::vector<std::shared_ptr<::vvz::cmd::CommandObject>> children_;
};

class CommandTransactions final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandTransactions(::vvz::cmd::CommonSettings* settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }
  core::Error clusterWork(const core::Context& ctx, const cluster::ClusterStorePtr& store, std::ostream& out) const;

  // Empty means all replication groups.
  std::string repgroup;

 private:
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
};

std::shared_ptr<CommandStatus> NewCommandStatus(::vvz::cmd::CommonSettings* settings);

}  // namespace vvz::cmd::vivevezazo::cmd::status
