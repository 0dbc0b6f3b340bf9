#pragma once
// "shard stop": the instances of one shard (or of one of its hosts)
// stopped through the layout; nothing is awaited.

#include <memory>
#include <string>

#include "cmd/command.h"
#include "cmd/settings.h"
#include "internal/cluster/store.h"

namespace vvz::cmd::vivevezazo::cmd::shard {

class CommandStop final {
 public:
  explicit CommandStop(::vvz::cmd::CommonSettingsShard settings);
  std::shared_ptr<::vvz::cmd::Command> Command() const { return srcCommand_; }
  core::Error exec(const core::Context& ctx);

  std::string node;

 private:
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
  const std::string* shard_;
};

std::shared_ptr<CommandStop> NewCommandStop(::vvz::cmd::CommonSettingsShard settings);

}  // namespace vvz::cmd::vivevezazo::cmd::shard
