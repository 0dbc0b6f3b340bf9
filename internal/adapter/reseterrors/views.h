#pragma once
// The reset's views of the cluster store and of the node-daemon client.

#include <memory>

#include "internal/adapter/reseterrors/reset_errors.h"
#include "internal/adapter/rezaradi/client.h"
#include "internal/cluster/store.h"
#include "internal/logger/logger.h"

namespace vvz::adapter::reseterrors {

ClusterPtr StoreView(cluster::ClusterStorePtr cs);
RezaradiClientPtr DaemonView(std::shared_ptr<rezaradi::Client> client);
// The daemons' HTTP settings, read from the cluster document.
rezaradi::ConfigGetterPtr ConfigView(cluster::ClusterStorePtr cs);

// The reset after a command that started, stopped or reconfigured
// instances: through the daemons the cluster document describes, with the
// client's default settings. log may be empty.
core::Error ResetKeeperErrors(const core::Context& ctx, const cluster::ClusterStorePtr& cs, logger::LoggerPtr log);

}  // namespace vvz::adapter::reseterrors
