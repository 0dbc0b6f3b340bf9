/*
 * Declares the two command objects and the option set they need, with factories that return them
 * as shared pointers. CommandUpdate owns a CommandFDW and registers its command as a subcommand,
 * so building the first also builds the second.
 */
#pragma once
// "config update": applies a new or patched specification (full, file
// form or shard specification) to the store and every replication group,
// and "config update fdw": sets the foreign-server options anew.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cmd/command.h"
#include "cmd/settings.h"
#include "internal/cluster/store.h"
#include "internal/core/duration.h"

namespace vvz::cmd::vivevezazo::cmd::config {

struct updateOptsT {
  bool patch = false;
  std::string file;
  // Equals the "60m" in waitText_ (3600 seconds). exec overwrites it with the parsed text on each
  // run, so changing the default here alone has no effect.
  core::Duration wait = core::Second * 3600;
  bool force = false;
  bool yes = false;
  bool repairMode = false;
};

class CommandFDW final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandFDW(::vvz::cmd::CommonSettings* settings);
  // The return type is taken from the base class declaration, so the override follows it if that
  // type changes.
  decltype(std::declval<const ::vvz::cmd::CommandObject&>().Command()) Command() const override {
    return srcCommand_;
  }

 private:
  core::Error exec(const core::Context& ctx);

  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
  std::shared_ptr<const entities::cluster::ParamProvider> paramProvider_;
  bool yes_ = false;
};

class CommandUpdate final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandUpdate(::vvz::cmd::CommonSettings* settings);
  decltype(std::declval<const ::vvz::cmd::CommandObject&>().Command()) Command() const override {
    return srcCommand_;
  }

 private:
  core::Error exec(const core::Context& ctx);
  // Touches neither the store nor the span; exec records its error.
  core::Result<std::string> readInput() const;
  core::Error clusterWork(const core::Context& ctx, const cluster::ClusterStorePtr& store,
                          const std::string& spec) const;

  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  // Not owned: it is copied from the settings as a pointer, so what it points to must outlive the
  // command.
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
  std::shared_ptr<const entities::cluster::ParamProvider> paramProvider_;
  updateOptsT opts_;
  std::vector<std::string> args_;
  // Default used when --wait is not given; it passes through the same parsing as a typed value.
  std::string waitText_ = "60m";
  std::shared_ptr<CommandFDW> fdw_;
};

std::shared_ptr<CommandUpdate> NewCommandUpdate(::vvz::cmd::CommonSettings* settings);
std::shared_ptr<CommandFDW> NewCommandFDW(::vvz::cmd::CommonSettings* settings);

}  // namespace vvz::cmd::vivevezazo::cmd::config
