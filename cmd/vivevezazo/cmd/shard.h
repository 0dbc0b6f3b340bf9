#pragma once
// "shard": the commands that act on one shard, named by --shard.

#include <memory>
#include <string>

#include "cmd/command.h"
#include "cmd/settings.h"
#include "cmd/vivevezazo/cmd/shard/add.h"
#include "cmd/vivevezazo/cmd/shard/node.h"
#include "cmd/vivevezazo/cmd/shard/replicas/replicas.h"
#include "cmd/vivevezazo/cmd/shard/rm.h"
#include "cmd/vivevezazo/cmd/shard/start.h"
#include "cmd/vivevezazo/cmd/shard/stop.h"
#include "cmd/vivevezazo/cmd/shard/switch.h"

namespace vvz::cmd::vivevezazo::cmd {

class CommandShard final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandShard(::vvz::cmd::CommonSettings* settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }

 private:
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  // The value of --shard, read by the subcommands when they run.
  std::string shardName_;
  std::shared_ptr<shard::CommandShardNode> node_;
  std::shared_ptr<shard::CommandSwitchOver> switch_;
  std::shared_ptr<shard::CommandAdd> add_;
  std::shared_ptr<shard::CommandRM> rm_;
  std::shared_ptr<shard::CommandStart> start_;
  std::shared_ptr<shard::CommandStop> stop_;
  std::shared_ptr<shard::replicas::CommandReplicas> replicas_;
};

std::shared_ptr<CommandShard> NewCommandShard(::vvz::cmd::CommonSettings* settings);

}  // namespace vvz::cmd::vivevezazo::cmd
