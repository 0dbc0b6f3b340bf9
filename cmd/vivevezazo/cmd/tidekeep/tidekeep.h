#pragma once
// "tidekeep": the commands that work with the backup utility: cluster-wide
// backups ("backup"), WAL archiving into a repository ("archive-command add"
// and "rm"), the utility's per-instance settings ("set-config"), the
// repository's listings ("show", "show-config") and its upkeep ("init",
// "delete", "merge", "validate", "checkdb").

#include <memory>

#include "cmd/command.h"
#include "cmd/settings.h"

namespace vvz::cmd::vivevezazo::cmd::tidekeep {

class CommandTidekeep final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandTidekeep(::vvz::cmd::CommonSettings* settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }

 private:
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  std::vector<std::shared_ptr<::vvz::cmd::CommandObject>> children_;
};

std::shared_ptr<CommandTidekeep> NewCommandTidekeep(::vvz::cmd::CommonSettings* settings);

// The subcommands.
std::shared_ptr<::vvz::cmd::CommandObject> NewCommandBackup(::vvz::cmd::CommonSettings* settings);
std::shared_ptr<::vvz::cmd::CommandObject> NewCommandArchiveCommand(::vvz::cmd::CommonSettings* settings);
std::shared_ptr<::vvz::cmd::CommandObject> NewCommandSetConfig(::vvz::cmd::CommonSettings* settings);
std::shared_ptr<::vvz::cmd::CommandObject> NewCommandShow(::vvz::cmd::CommonSettings* settings);
std::shared_ptr<::vvz::cmd::CommandObject> NewCommandShowConfig(::vvz::cmd::CommonSettings* settings);
std::shared_ptr<::vvz::cmd::CommandObject> NewCommandRestore(::vvz::cmd::CommonSettings* settings);
std::shared_ptr<::vvz::cmd::CommandObject> NewCommandDelete(::vvz::cmd::CommonSettings* settings);
std::shared_ptr<::vvz::cmd::CommandObject> NewCommandMerge(::vvz::cmd::CommonSettings* settings);
std::shared_ptr<::vvz::cmd::CommandObject> NewCommandValidate(::vvz::cmd::CommonSettings* settings);
std::shared_ptr<::vvz::cmd::CommandObject> NewCommandInit(::vvz::cmd::CommonSettings* settings);
std::shared_ptr<::vvz::cmd::CommandObject> NewCommandCheckDB(::vvz::cmd::CommonSettings* settings);

}  // namespace vvz::cmd::vivevezazo::cmd::tidekeep
