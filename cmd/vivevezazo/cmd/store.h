#pragma once
// "store": the commands that read and change the metadata store directly
// (dump, get, keys, set, lock, restore), and "store keys" itself: the names of the cluster's
// keys, the three main documents marked with their aliases.

#include <memory>
#include <ostream>

#include "cmd/command.h"
#include "cmd/settings.h"
#include "cmd/vivevezazo/cmd/store/dump.h"
#include "cmd/vivevezazo/cmd/store/get.h"
#include "cmd/vivevezazo/cmd/store/lock.h"
#include "cmd/vivevezazo/cmd/store/restore.h"
#include "cmd/vivevezazo/cmd/store/set.h"
#include "internal/cluster/store.h"

namespace vvz::cmd::vivevezazo::cmd {

class CommandStoreKeys final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandStoreKeys(::vvz::cmd::CommonSettings* settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }
  core::Error clusterWork(const core::Context& ctx, const cluster::ClusterStorePtr& store, std::ostream& out) const;

 private:
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
};

class CommandStore final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandStore(::vvz::cmd::CommonSettings* settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }

 private:
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
  std::shared_ptr<store::CommandStoreDump> dump_;
  std::shared_ptr<store::CommandStoreGet> get_;
  std::shared_ptr<CommandStoreKeys> keys_;
  std::shared_ptr<store::CommandStoreSet> set_;
  std::shared_ptr<store::CommandGetLock> lock_;
  std::shared_ptr<store::CommandStoreRestore> restore_;
};

std::shared_ptr<CommandStore> NewCommandStore(::vvz::cmd::CommonSettings* settings);

}  // namespace vvz::cmd::vivevezazo::cmd
