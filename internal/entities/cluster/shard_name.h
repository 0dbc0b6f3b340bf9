#pragma once
// Shard names: a replication group numbered n is named "shard-n".

#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/entities/cluster/repgroup.h"

namespace vvz::entities::cluster {

inline const core::Error ErrFailedToParseShardName = core::Sentinel("failed to parse shard name");

// "shard-%d"
std::string CalcRgName(int id);
// The number of a name that begins with "shard-" and a decimal integer
// (optionally signed; anything after the number is ignored).
core::Result<int> RgID(std::string_view name);
// The name is exactly CalcRgName of a number of at least 1.
bool IsCanonicalShardName(std::string_view name);
// One more than the greatest group number, 1 when there is none.
int NextRgID(const RepGroups& groups);

}  // namespace vvz::entities::cluster
