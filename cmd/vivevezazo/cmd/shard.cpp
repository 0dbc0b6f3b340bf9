/*
 * Builds the "shard" parent command and hangs its seven subcommands under it. They share one
 * --shard value: the parent owns the string and each subcommand gets its address.
 */
#include "cmd/vivevezazo/cmd/shard.h"

#include "internal/docgen/docgen.h"
#include "internal/flagutil/flagutil.h"

namespace vvz::cmd::vivevezazo::cmd {

CommandShard::CommandShard(::vvz::cmd::CommonSettings* settings)
    : srcCommand_(::vvz::cmd::NewCommand("shard", "Manage shards")) {
  srcCommand_->footer("Manage shards");
  docgen::Annotations(srcCommand_.get())[docgen::LongHelpKey()] = "Manage shards";
  // Persistent, so the flag can also follow the subcommand, as in "shard add --shard shard-2 -n
  // node5".
  flagutil::MarkPersistent(srcCommand_->add_option("-s,--shard", shardName_, "name of the shard"));
  docgen::SetPersistentFlagValueName(srcCommand_.get(), "shard", "name");
  // Passes the address because the name is still empty here and is filled in when the command line
  // is parsed; a copy would stay empty.
  const ::vvz::cmd::CommonSettingsShard sub{settings, &shardName_};
  node_ = shard::NewCommandShardNode(sub);
  switch_ = shard::NewCommandSwitchOver(sub);
  add_ = shard::NewCommandAdd(sub);
  rm_ = shard::NewCommandRM(sub);
  start_ = shard::NewCommandStart(sub);
  stop_ = shard::NewCommandStop(sub);
  replicas_ = shard::replicas::NewCommandReplicas(sub);
  srcCommand_->add_subcommand(node_->Command());
  srcCommand_->add_subcommand(switch_->Command());
  srcCommand_->add_subcommand(add_->Command());
  srcCommand_->add_subcommand(rm_->Command());
  srcCommand_->add_subcommand(start_->Command());
  srcCommand_->add_subcommand(stop_->Command());
  srcCommand_->add_subcommand(replicas_->Command());
}

std::shared_ptr<CommandShard> NewCommandShard(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandShard>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd
