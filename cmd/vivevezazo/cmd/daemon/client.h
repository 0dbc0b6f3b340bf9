#pragma once
// The node-daemon client the daemon commands and intcheck build over the
// frame's store: the daemons' port and TLS come from the cluster document.

#include <memory>

#include "internal/adapter/rezaradi/client.h"
#include "internal/cluster/store.h"
#include "internal/logger/logger.h"

namespace vvz::cmd::vivevezazo::cmd::daemon {

std::shared_ptr<adapter::rezaradi::Client> NewClient(const cluster::ClusterStorePtr& store, logger::LoggerPtr log);

// The layout's host names; the layout read's error when it cannot be read.
core::Result<std::vector<std::string>> LayoutHosts(const core::Context& ctx, const cluster::ClusterStorePtr& store);

}  // namespace vvz::cmd::vivevezazo::cmd::daemon
