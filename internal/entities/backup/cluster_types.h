#pragma once
// The cluster documents a backup description carries.

#include "internal/entities/cluster/repgroup.h"
#include "internal/entities/cluster/spec.h"

namespace vvz::entities::backup {

using ClusterSpec = cluster::ClusterSpec;
using RepGroupStatus = cluster::RepGroupStatus;

}  // namespace vvz::entities::backup
