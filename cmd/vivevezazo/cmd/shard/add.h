/*
 * Declares a command object that keeps its built command, its public argument fields and pointers
 * into the shared settings together, so exec needs only a context.
 */
#pragma once
// "shard add": standby or referee instances of an existing shard on the
// given hosts.

#include <memory>
#include <string>
#include <vector>

#include "cmd/command.h"
#include "cmd/settings.h"
#include "internal/cluster/store.h"

namespace vvz::cmd::vivevezazo::cmd::shard {

class CommandAdd final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandAdd(::vvz::cmd::CommonSettingsShard settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }
  core::Error exec(const core::Context& ctx);

  std::vector<std::string> nodes, referees, refereesWithWal;
  bool noWait = false;

 private:
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  // This pointer and shard_ are plain pointers that the class never frees, so what they point to
  // must outlive the command.
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
  const std::string* shard_;
};

std::shared_ptr<CommandAdd> NewCommandAdd(::vvz::cmd::CommonSettingsShard settings);

}  // namespace vvz::cmd::vivevezazo::cmd::shard
