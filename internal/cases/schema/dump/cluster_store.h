#pragma once
// The dump's store view over the cluster store, and the dump as the
// cluster-work frame runs it after a command that changed the cluster.

#include "internal/cases/schema/dump/dump.h"
#include "internal/cluster/store.h"

namespace vvz::cases::schema::dump {

ClusterStorePtr FromClusterStore(cluster::ClusterStorePtr store);

// How long the dump after a command may take: the waits of the dump have
// no limit of their own.
inline constexpr core::Duration kDumpAfterCommandLimit = core::Second * 300;

// One dump with the standard command factory, the given logger and silent
// mode off, ended after kDumpAfterCommandLimit.
core::Error DumpAfterCommand(const core::Context& ctx, const cluster::ClusterStorePtr& store,
                             logger::LoggerPtr log);

}  // namespace vvz::cases::schema::dump
