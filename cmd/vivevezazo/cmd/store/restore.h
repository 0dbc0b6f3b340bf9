/*
 * Declares the command object: parsed flag values sit in its public fields, and the command it
 * hands out is shared, so a caller may keep it.
 */
#pragma once
// "store restore": writes a store dump file back into the store.

#include <memory>
#include <string>

#include "cmd/command.h"
#include "cmd/settings.h"

namespace vvz::cmd::vivevezazo::cmd::store {

class CommandStoreRestore final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandStoreRestore(::vvz::cmd::CommonSettings* settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }

  std::string file;
  bool yes = false;

 private:
  core::Error exec(const core::Context& ctx);
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  // Raw pointer that this class declares no destructor to free, so its target must outlive the
  // command.
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
};

std::shared_ptr<CommandStoreRestore> NewCommandStoreRestore(::vvz::cmd::CommonSettings* settings);

}  // namespace vvz::cmd::vivevezazo::cmd::store
