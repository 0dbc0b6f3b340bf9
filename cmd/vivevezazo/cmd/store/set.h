#pragma once
// "store set": replaces the value of one store key, named in full or by an
// alias of one of the cluster's common documents, from a file or standard
// input.

#include <memory>
#include <string>

#include "cmd/command.h"
#include "cmd/settings.h"
#include "internal/cluster/store.h"

namespace vvz::cmd::vivevezazo::cmd::store {

class CommandStoreSet final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandStoreSet(::vvz::cmd::CommonSettings* settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }
  core::Error clusterWork(const core::Context& ctx, const cluster::ClusterStorePtr& store,
                          const std::string& data) const;

  std::string key;
  std::string alias;
  std::string file = "-";

 private:
  core::Error exec(const core::Context& ctx);
  core::Result<std::string> readData(const core::Context& ctx) const;
  core::Error setStoreKey(const core::Context& ctx, cluster::ClusterStore& store, const std::string& data) const;

  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
};

std::shared_ptr<CommandStoreSet> NewCommandStoreSet(::vvz::cmd::CommonSettings* settings);

}  // namespace vvz::cmd::vivevezazo::cmd::store
