#pragma once
// "psql": an interactive psql session on the current primary of one
// replication group, without looking up a connection string first.

#include <memory>
#include <string>
#include <vector>

#include "cmd/command.h"
#include "cmd/settings.h"
#include "internal/cluster/store.h"

namespace vvz::cmd::vivevezazo::cmd {

class CommandPsql final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandPsql(::vvz::cmd::CommonSettings* settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }

  core::Error exec(const core::Context& ctx);

  std::string shardName;

 private:
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  std::vector<std::string> ignoredWords_;
};

std::shared_ptr<CommandPsql> NewCommandPsql(::vvz::cmd::CommonSettings* settings);

}  // namespace vvz::cmd::vivevezazo::cmd
