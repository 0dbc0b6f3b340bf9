#pragma once
// Commands of the command tree. A Command is a parser command (cli::Command)
// with an action; a command without one is a group, which shows its help. The
// root's pre-run step stores the running command in the command's context,
// from which the cluster-work frame finds it again.
//
//   auto c = cmd::NewCommand("history", "Returns the history of cluster modification commands");
//   c->add_option("-l,--limit", limit, "...");
//   c->Run([&](const core::Context& ctx) { return cmd::ClusterWork(ctx, cfg, log, work); });
//   parent->add_subcommand(c);

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/cli/cli.h"
#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vvz::cmd {

using RunFunc = std::function<core::Error(const core::Context& ctx)>;

class Command : public cli::Command {
 public:
  Command(std::string name, std::string description);

  // Sets the action; returns the command for chaining.
  Command* Run(RunFunc action);
  bool Runnable() const { return static_cast<bool>(action_); }
  core::Error Execute() const;

  // The context the action runs under (set by the root before the action).
  const core::Context& Context() const { return ctx_; }
  void SetContext(core::Context ctx) { ctx_ = std::move(ctx); }

 private:
  RunFunc action_;
  core::Context ctx_ = core::Context::Background();
};
using CommandPtr = std::shared_ptr<Command>;

CommandPtr NewCommand(std::string name, std::string description);

// A command group's object: the record its flags are bound to and whose
// operations its actions call, holding its parser command. The root keeps
// the group objects for the length of the run.
class CommandObject {
 public:
  virtual ~CommandObject() = default;
  virtual CommandPtr Command() const = 0;
};
using CommandObjectPtr = std::shared_ptr<CommandObject>;

// "vivevezazo nodes add": the names from the root down, joined by blanks.
std::string CommandPath(const cli::Command* command);

// The context carrying the running command, and the look-up of it
// ("command not found" when the context carries none).
core::Context WithCommand(const core::Context& parent, cli::Command* command);
core::Result<cli::Command*> CommandFromContext(const core::Context& ctx);
inline const core::Error ErrCommandNotFound = core::Sentinel("command not found");

}  // namespace vvz::cmd
