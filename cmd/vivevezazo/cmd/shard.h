#pragma once
// "shard": the commands that act on one shard, named by --shard.

#include <memory>
#include <string>

#include "cmd/command.h"
#include "cmd/settings.h"
#include "cmd/vivevezazo/cmd/shard/add.h"
#include "cmd/vivevezazo/cmd/shard/rm.h"
#include "cmd/vivevezazo/cmd/shard/switch.h"

namespace vvz::cmd::vivevezazo::cmd {

class CommandShard final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandShard(::vvz::cmd::CommonSettings* settings);
  CLI::App_p Command() const override { return srcCommand_; }

 private:
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  // The value of --shard, read by the subcommands when they run.
  std::string shardName_;
  std::shared_ptr<shard::CommandSwitchOver> switch_;
  std::shared_ptr<shard::CommandAdd> add_;
  std::shared_ptr<shard::CommandRM> rm_;
};

std::shared_ptr<CommandShard> NewCommandShard(::vvz::cmd::CommonSettings* settings);

}  // namespace vvz::cmd::vivevezazo::cmd
