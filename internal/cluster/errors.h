#pragma once
// Fixed errors of the cluster store, compared with core::Is.

#include "internal/adapter/etcd/errors.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/records.h"

namespace vvz::cluster {

using entities::cluster::ErrNoData;
using adapter::etcd::ErrKeyModified;

// A constructor argument is missing or unusable.
inline const core::Error ErrInvalidParam = core::Sentinel("invalid param");
// No keeper of the group is, or recently was, its primary.
inline const core::Error ErrMasterNotFound = core::Sentinel("master not found");
inline const core::Error ErrFailedToPutShardData =
    core::Sentinel("failed to put shard data, max retries has been reached");
// A wait ran out of time while the group still showed the old configuration.
inline const core::Error ErrConfigNotChanged = core::Sentinel("config not changed");

}  // namespace vvz::cluster
