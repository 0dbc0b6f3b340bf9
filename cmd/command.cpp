/*
 * Ties an action to a parser command and finds the running command again later. WithCommand puts
 * the command into the context and CommandFromContext reads it back, while CommandPath walks the
 * parent links to give the path that the cluster-work lists are keyed by.
 */
#include "cmd/command.h"

#include <vector>

namespace vvz::cmd {
namespace {
// The key under which the running command is stored.
struct contextCommandKeyType {};
const contextCommandKeyType contextCommandKey{};
}  // namespace

Command::Command(std::string name, std::string description) : cli::Command(std::move(name), std::move(description)) {}

Command* Command::Run(RunFunc action) {
  action_ = std::move(action);
  return this;
}

core::Error Command::Execute() const {
  // A group has no action and counts as a success here.
  if (!action_) return {};
  return action_(ctx_);
}

CommandPtr NewCommand(std::string name, std::string description) {
  return std::make_shared<Command>(std::move(name), std::move(description));
}

std::string CommandPath(const cli::Command* command) {
  std::vector<std::string> names;
  for (const cli::Command* c = command; c; c = c->get_parent()) names.push_back(c->get_name());
  std::string out;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!out.empty()) out += ' ';
    out += *it;
  }
  return out;
}

core::Context WithCommand(const core::Context& parent, cli::Command* command) {
  return core::WithValue(parent, &contextCommandKey, command);
}

core::Result<cli::Command*> CommandFromContext(const core::Context& ctx) {
  const std::any* v = ctx.Value(&contextCommandKey);
  if (!v) return core::Fail(ErrCommandNotFound);
  // The cast asks for exactly cli::Command*, the type WithCommand passes on; a null pointer counts
  // as not found.
  if (auto* c = std::any_cast<cli::Command*>(v); c && *c) return *c;
  return core::Fail(ErrCommandNotFound);
}

}  // namespace vvz::cmd
