#pragma once
// "daemon": looking after the node daemons of the cluster's hosts: their
// health word (check), a restart (restart) and their log settings (set).

#include <memory>
#include <string>
#include <vector>

#include "cmd/command.h"
#include "cmd/settings.h"
#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vvz::cmd::vivevezazo::cmd::daemon {

// The help text of every subcommand's list of nodes.
inline constexpr const char* kNodesHelp = "comma-separated list of hostnames/IPs (or host:port items)";

class CommandCheck final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandCheck(::vvz::cmd::CommonSettings* settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }
  core::Error exec(const core::Context& ctx);

  std::vector<std::string> nodes;

 private:
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  ::vvz::cmd::CommonSettings* settings_;
};

class CommandRestart final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandRestart(::vvz::cmd::CommonSettings* settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }
  core::Error exec(const core::Context& ctx);

  std::vector<std::string> nodes;

 private:
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  ::vvz::cmd::CommonSettings* settings_;
};

class CommandSetParams final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandSetParams(::vvz::cmd::CommonSettings* settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }
  core::Error exec(const core::Context& ctx);

  std::string localLogLevel;
  std::string localLogFormat;
  std::vector<std::string> nodes;

 private:
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  ::vvz::cmd::CommonSettings* settings_;
};

class CommandDaemon final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandDaemon(::vvz::cmd::CommonSettings* settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }

 private:
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  std::shared_ptr<CommandCheck> check_;
  std::shared_ptr<CommandRestart> restart_;
  std::shared_ptr<CommandSetParams> set_;
};

std::shared_ptr<CommandDaemon> NewCommandDaemon(::vvz::cmd::CommonSettings* settings);

// A node item as the daemon commands take it: a host name or address of
// the layout, optionally with ":" and a port. Anything else (a URL, a
// host the cluster does not have) is refused before a request goes out.
core::Error CheckLayoutNode(const std::vector<std::string>& layoutHosts, const std::string& item);

}  // namespace vvz::cmd::vivevezazo::cmd::daemon
