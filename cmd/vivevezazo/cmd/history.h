#pragma once
// "history": the command history that the cluster-work frame appends to
// after every recorded command, newest first.

#include <iosfwd>
#include <memory>
#include <string>

#include "cmd/command.h"
#include "cmd/settings.h"
#include "internal/cluster/store.h"

namespace vvz::cmd::vivevezazo::cmd {

class CommandHistory final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandHistory(::vvz::cmd::CommonSettings* settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }
  // Reads the history and writes it to out in the chosen format.
  core::Error clusterWork(const core::Context& ctx, cluster::ClusterStore& store, std::ostream& out) const;

  std::string format = "text";
  uint32_t limit = 20;
  bool reverse = false;

 private:
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
};

std::shared_ptr<CommandHistory> NewCommandHistory(::vvz::cmd::CommonSettings* settings);

}  // namespace vvz::cmd::vivevezazo::cmd
