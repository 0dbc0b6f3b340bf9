#pragma once
// "store get": the value of one store key, named in full or by an alias of
// one of the cluster's common documents, to standard output or a file.

#include <memory>
#include <ostream>
#include <string>

#include "cmd/command.h"
#include "cmd/settings.h"
#include "internal/cluster/store.h"

namespace vvz::cmd::vivevezazo::cmd::store {

class CommandStoreGet final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandStoreGet(::vvz::cmd::CommonSettings* settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }
  core::Error clusterWork(const core::Context& ctx, const cluster::ClusterStorePtr& store, std::ostream& out) const;

  std::string key;
  std::string alias;
  std::string file = "-";

 private:
  core::Error printKey(const core::Context& ctx, const std::string& text, std::ostream& out) const;

  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
};

std::shared_ptr<CommandStoreGet> NewCommandStoreGet(::vvz::cmd::CommonSettings* settings);

// The stored text of key re-indented as JSON (two blanks a level), or the
// text unchanged with an error when it is not JSON. No text: a failure.
struct StoreText {
  std::string text;
  core::Error err;
};
StoreText getStoreKey(const core::Context& ctx, cluster::ClusterStore& store, const std::string& key);

}  // namespace vvz::cmd::vivevezazo::cmd::store
