/*
 * Declares the parent "schema" command and its five subcommands, each an object that wraps a
 * command node and carries its own options as public fields. The work sits in exec, which reads
 * those fields, so they must be set before it is called. Verify, dump and list are handed an open
 * cluster store, while restore and show take only the context. The parent has no exec of its own:
 * it holds the subcommand objects and the node that groups them.
 */
#pragma once
// "schema": the commands over the extension's metadata schema: verify its
// consistency across the groups, dump it into the store, restore a stored
// dump (or rebuild the metadata from the catalogs with --smart), show one
// shard's text of a dump and list the stored dumps.

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cmd/command.h"
#include "cmd/settings.h"
#include "internal/cluster/store.h"

namespace vvz::cmd::vivevezazo::cmd::schema {

class CommandVerify final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandVerify(::vvz::cmd::CommonSettings* settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }
  // Names of verifiers to run; an unknown name makes the command fail with status 1 instead of
  // being skipped.
  std::vector<std::string> filter;
  core::Error exec(const core::Context& ctx, const cluster::ClusterStorePtr& store, std::ostream& out);

 private:
  // Borrowed raw pointer that this class does not free, so the config must outlive the command.
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
};

class CommandDump final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandDump(::vvz::cmd::CommonSettings* settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }
  bool noVerify = false;
  core::Error exec(const core::Context& ctx, const cluster::ClusterStorePtr& store);

 private:
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
};

class CommandRestore final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandRestore(::vvz::cmd::CommonSettings* settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }
  // Comma-separated names, split without trimming: "shard-1, shard-2" looks up " shard-2" with its
  // space and fails. Left empty, every group is restored.
  std::string shards;
  // Required for a plain restore, where an empty id is refused; with smart set it plays no part.
  std::string dumpID;
  bool smart = false;
  // Skips the confirmation question. Without it, the answer "n" cancels the restore and still
  // exits with status 0.
  bool yes = false;
  core::Error exec(const core::Context& ctx);

 private:
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
};

class CommandShow final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandShow(::vvz::cmd::CommonSettings* settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }
  std::string dumpID;
  // Must be a shard that the chosen dump holds; an empty or unknown name is refused as an invalid
  // shard.
  std::string shard;
  core::Error exec(const core::Context& ctx, std::ostream& out);

 private:
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
};

class CommandList final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandList(::vvz::cmd::CommonSettings* settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }
  // Either the default "text" table or "json".
  std::string format = "text";
  core::Error exec(const core::Context& ctx, const cluster::ClusterStorePtr& store, std::ostream& out);

 private:
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
};

class CommandSchema final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandSchema(::vvz::cmd::CommonSettings* settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }

 private:
  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  // Shared ownership keeps the subcommand objects, and with them the fields their exec reads,
  // alive as long as the parent.
  std::shared_ptr<CommandVerify> verify_;
  std::shared_ptr<CommandDump> dump_;
  std::shared_ptr<CommandRestore> restore_;
  std::shared_ptr<CommandShow> show_;
  std::shared_ptr<CommandList> list_;
};

std::shared_ptr<CommandSchema> NewCommandSchema(::vvz::cmd::CommonSettings* settings);
std::shared_ptr<CommandVerify> NewCommandVerify(::vvz::cmd::CommonSettings* settings);
std::shared_ptr<CommandDump> NewCommandDump(::vvz::cmd::CommonSettings* settings);
std::shared_ptr<CommandRestore> NewCommandRestore(::vvz::cmd::CommonSettings* settings);
std::shared_ptr<CommandShow> NewCommandShow(::vvz::cmd::CommonSettings* settings);
std::shared_ptr<CommandList> NewCommandList(::vvz::cmd::CommonSettings* settings);

}  // namespace vvz::cmd::vivevezazo::cmd::schema
