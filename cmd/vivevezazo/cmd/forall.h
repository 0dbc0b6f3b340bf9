#pragma once
// "forall": SQL statements on every replication group inside one
// transaction per group, committed together at the end (optionally by
// two-phase commit).

#include <memory>
#include <string>
#include <vector>

#include "cmd/command.h"
#include "cmd/settings.h"
#include "internal/cluster/store.h"

namespace vvz::cmd::vivevezazo::cmd {

class CommandForAll final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandForAll(::vvz::cmd::CommonSettings* settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }

  core::Error exec(const core::Context& ctx);
  core::Error clusterWork(const core::Context& ctx, const cluster::ClusterStorePtr& store);

  std::vector<std::string> sql;
  bool twophase = false;
  std::string dbname = "postgres";

 private:
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
};

std::shared_ptr<CommandForAll> NewCommandForAll(::vvz::cmd::CommonSettings* settings);

}  // namespace vvz::cmd::vivevezazo::cmd
