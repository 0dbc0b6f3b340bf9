/*
 * Groups the check, restart and set subcommands under one parent, and holds the test that ties a
 * node item to the cluster's hosts. That test reads no store itself: the caller passes in the host
 * list.
 */
#include "cmd/vivevezazo/cmd/daemon/daemon.h"

#include <algorithm>

#include "internal/core/format.h"
#include "internal/util/netaddr/netaddr.h"

namespace vvz::cmd::vivevezazo::cmd::daemon {

CommandDaemon::CommandDaemon(::vvz::cmd::CommonSettings* settings)
    : srcCommand_(::vvz::cmd::NewCommand("daemon", "Daemon tools")) {
  // The children stay as members because their Run callbacks capture this, so they must live as
  // long as the command tree.
  check_ = std::make_shared<CommandCheck>(settings);
  restart_ = std::make_shared<CommandRestart>(settings);
  set_ = std::make_shared<CommandSetParams>(settings);
  srcCommand_->add_subcommand(check_->Command());
  srcCommand_->add_subcommand(restart_->Command());
  srcCommand_->add_subcommand(set_->Command());
}

std::shared_ptr<CommandDaemon> NewCommandDaemon(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandDaemon>(settings);
}

core::Error CheckLayoutNode(const std::vector<std::string>& layoutHosts, const std::string& item) {
  std::string host = item;
  if (item.find("://") != std::string::npos || item.find('/') != std::string::npos) {
    return core::Errorf("invalid node {}: a host name or IP address of the cluster is expected, not a URL",
                        core::Quote(item));
  }
  if (std::count(item.begin(), item.end(), ':') == 1 || item.starts_with("[")) {
    auto split = util::netaddr::SplitHostPort(item);
    if (!split) return core::Errorw(split.error(), "invalid node {}: {}", core::Quote(item), split.error());
    host = split->host;
  }
  // The match is on exact text, so an alias of a listed host is refused.
  if (std::find(layoutHosts.begin(), layoutHosts.end(), host) == layoutHosts.end())
    return core::Errorf("invalid node {}: {} is not a host of the cluster", core::Quote(item), core::Quote(host));
  return {};
}

}  // namespace vvz::cmd::vivevezazo::cmd::daemon
