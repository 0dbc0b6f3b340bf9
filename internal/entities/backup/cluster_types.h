#pragma once
// The cluster documents a backup description carries. Until the typed
// cluster specification is available to this module, it is kept as the
// JSON value it was written as, which round-trips it unchanged.

#include "internal/json/json.h"

namespace vvz::entities::backup {

using ClusterSpec = json::ordered_json;
// The replication group's status (0 adding, 1 ready).
using RepGroupStatus = int;

}  // namespace vvz::entities::backup
