#pragma once
// "script": SQL statements from the command line or a file, run one by one
// on all replication groups or on the named ones, without a transaction.

#include <memory>
#include <string>
#include <vector>

#include "cmd/command.h"
#include "cmd/settings.h"
#include "internal/cluster/store.h"

namespace vvz::cmd::vivevezazo::cmd {

class CommandScript final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandScript(::vvz::cmd::CommonSettings* settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }

  core::Error exec(const core::Context& ctx);
  core::Error clusterWork(const core::Context& ctx, const cluster::ClusterStorePtr& store);

  std::string file;
  // Each occurrence of --sql and --shard as given; split as CSV records.
  std::vector<std::string> sqlArgs;
  std::vector<std::string> shardArgs;

 private:
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  std::vector<std::string> sqls_;
  std::vector<std::string> shards_;
};

std::shared_ptr<CommandScript> NewCommandScript(::vvz::cmd::CommonSettings* settings);

}  // namespace vvz::cmd::vivevezazo::cmd
