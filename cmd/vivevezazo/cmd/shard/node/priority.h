#pragma once
// "shard node priority": set or reset the priority of a shard's instance
// on one host.

#include <memory>
#include <string>

#include "cmd/command.h"
#include "cmd/settings.h"
#include "internal/cluster/store.h"

namespace vvz::cmd::vivevezazo::cmd::shard::node {

// "set" (with a value) and "reset" (without): one command object each.
class CommandPriorityChange final {
 public:
  CommandPriorityChange(::vvz::cmd::CommonSettingsShard settings, bool set);
  std::shared_ptr<::vvz::cmd::Command> Command() const { return srcCommand_; }
  core::Error exec(const core::Context& ctx);

  std::string node;
  // Wider than the range a server takes, so that a value past it is
  // refused with the command's own message rather than the parser's.
  long long priority = 0;

 private:
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
  const std::string* shard_;
  bool set_;
};
using CommandSet = CommandPriorityChange;
using CommandReset = CommandPriorityChange;

std::shared_ptr<CommandSet> NewCommandSet(::vvz::cmd::CommonSettingsShard settings);
std::shared_ptr<CommandReset> NewCommandReset(::vvz::cmd::CommonSettingsShard settings);

class CommandPriority final {
 public:
  explicit CommandPriority(::vvz::cmd::CommonSettingsShard settings);
  std::shared_ptr<::vvz::cmd::Command> Command() const { return srcCommand_; }

 private:
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  std::shared_ptr<CommandReset> reset_;
  std::shared_ptr<CommandSet> set_;
};

std::shared_ptr<CommandPriority> NewCommandShardPriority(::vvz::cmd::CommonSettingsShard settings);

}  // namespace vvz::cmd::vivevezazo::cmd::shard::node
