#pragma once
// The dump's store view over the cluster store, and the dump as the
// cluster-work frame runs it after a command that changed the cluster.

#include "internal/cases/schema/dump/dump.h"
#include "internal/cluster/store.h"

namespace vvz::cases::schema::dump {

ClusterStorePtr FromClusterStore(cluster::ClusterStorePtr store);

// One dump with the standard command factory, the given logger and silent
// mode off.
core::Error DumpAfterCommand(const core::Context& ctx, const cluster::ClusterStorePtr& store,
                             logger::LoggerPtr log);

}  // namespace vvz::cases::schema::dump
