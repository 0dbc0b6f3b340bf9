#pragma once
// "shard node": the commands on one node of a shard (priority).

#include <memory>

#include "cmd/command.h"
#include "cmd/settings.h"
#include "cmd/vivevezazo/cmd/shard/node/priority.h"

namespace vvz::cmd::vivevezazo::cmd::shard {

class CommandShardNode final {
 public:
  explicit CommandShardNode(::vvz::cmd::CommonSettingsShard settings);
  std::shared_ptr<::vvz::cmd::Command> Command() const { return srcCommand_; }

 private:
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  std::shared_ptr<node::CommandPriority> priority_;
};

std::shared_ptr<CommandShardNode> NewCommandShardNode(::vvz::cmd::CommonSettingsShard settings);

}  // namespace vvz::cmd::vivevezazo::cmd::shard
