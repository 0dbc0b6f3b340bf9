#pragma once
// "shard start": the instances of one shard (or of one of its hosts)
// started through the layout; the shard's primary awaited unless
// --no-wait.

#include <memory>
#include <string>

#include "cmd/command.h"
#include "cmd/settings.h"
#include "internal/cluster/store.h"

namespace vvz::cmd::vivevezazo::cmd::shard {

class CommandStart final {
 public:
  explicit CommandStart(::vvz::cmd::CommonSettingsShard settings);
  std::shared_ptr<::vvz::cmd::Command> Command() const { return srcCommand_; }
  core::Error exec(const core::Context& ctx);

  bool noWait = false;
  std::string node;

 private:
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
  const std::string* shard_;
};

std::shared_ptr<CommandStart> NewCommandStart(::vvz::cmd::CommonSettingsShard settings);

}  // namespace vvz::cmd::vivevezazo::cmd::shard
