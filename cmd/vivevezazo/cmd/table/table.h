/*
 * Declares the "tables" command objects, which share one shape: the constructor takes the common
 * settings and Command() hands out the parser node for the parent to attach. Groups own their
 * children through shared pointers, so keeping the CommandTable keeps the whole tree. The leaves
 * keep connection info and a logger for reaching the cluster, while the two groups keep neither.
 */
#pragma once
// "tables": the group of table commands; "tables sharded" holds info, list,
// norebalance, partmove and rebalance.

#include <iosfwd>
#include <memory>
#include <string>

#include "cmd/command.h"
#include "cmd/settings.h"
#include "internal/cases/tables/sharded/sharded.h"
#include "internal/cluster/store.h"

namespace vvz::cmd::vivevezazo::cmd {

class CommandInfo final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandInfo(::vvz::cmd::CommonSettings* settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }
  // Writes to the stream it is given, so the caller chooses where the result goes.
  core::Error clusterWork(const core::Context& ctx, const cluster::ClusterStorePtr& store, std::ostream& out) const;
  std::string table;

 private:
  // Not owned: no class here declares a destructor that would free it, so the connection info must
  // outlive the command.
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
};

// The test expects a "Sharded tables:" heading, a blank line and one qualified name a line.
class CommandList final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandList(::vvz::cmd::CommonSettings* settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }

 private:
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
};

// Prints bare table names without a heading, and nothing at all when the set is empty; the test
// relies on both.
class CommanNoRebalance final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommanNoRebalance(::vvz::cmd::CommonSettings* settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }

 private:
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
};

class CommandPartMove final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandPartMove(::vvz::cmd::CommonSettings* settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }
  core::Error clusterWork(const core::Context& ctx, const cluster::ClusterStorePtr& store) const;
  std::string table;
  // 0 is a real partition number, so by value alone the default cannot be told from an explicit 0.
  int partnum = 0;
  // The test names the destination both by shard name ("shard-2") and by number ("2").
  std::string to;

 private:
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
};

// In the test a run with --skip-run-rebalance takes the table off the norebalance set and leaves
// its partitions where they are.
class CommanRebalance final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommanRebalance(::vvz::cmd::CommonSettings* settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }
  core::Error clusterWork(const core::Context& ctx, const cluster::ClusterStorePtr& store) const;
  std::string table;
  bool skipRabalance = false;

 private:
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
};

class CommandSharded final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandSharded(::vvz::cmd::CommonSettings* settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }

 private:
  std::shared_ptr<CommandInfo> info_;
  std::shared_ptr<CommandList> list_;
  std::shared_ptr<CommanNoRebalance> norebalance_;
  std::shared_ptr<CommandPartMove> partmove_;
  std::shared_ptr<CommanRebalance> rebalance_;
  // Declared after the children, so it is initialised last and destroyed first.
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
};

class CommandTable final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandTable(::vvz::cmd::CommonSettings* settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }

 private:
  std::shared_ptr<CommandSharded> sharded_;
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
};

// "Table %s\n\n", the colocation, "Partitions:\n\n", the heading and one row
// per partition.
void PrintTableInfo(std::ostream& out, const cases::tables::sharded::info::TableInfo& info);

// CommandList and CommanNoRebalance have no factory here; CommandSharded makes them directly.
std::shared_ptr<CommandTable> NewCommandTable(::vvz::cmd::CommonSettings* settings);
std::shared_ptr<CommandSharded> NewCommandSharded(::vvz::cmd::CommonSettings* settings);
std::shared_ptr<CommandInfo> NewCommandInfo(::vvz::cmd::CommonSettings* settings);
std::shared_ptr<CommandPartMove> NewCommandPartMove(::vvz::cmd::CommonSettings* settings);
std::shared_ptr<CommanRebalance> NewCommanRebalance(::vvz::cmd::CommonSettings* settings);

}  // namespace vvz::cmd::vivevezazo::cmd
