#pragma once
// The keeper's small shared operations: the repair-request field of the
// shard specification and the keeper-id pattern.

#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vvz::keeper::util {

// Whether this keeper still has to repair: the field is a JSON array of the
// ids of the keepers that did (empty: no request is open).
core::Result<bool> CheckRepairMode(const core::Context& ctx, std::string_view value, std::string_view keeper_id);
// The field with the id added as compact JSON; the field unchanged, byte
// for byte, when the id is in it already; empty stays empty.
core::Result<std::string> UpdateRepairMode(const core::Context& ctx, std::string_view value,
                                           std::string_view keeper_id);
// Lower-case letters, digits and "_" only, at least one of them.
bool IsValidKeeperName(std::string_view id);

}  // namespace vvz::keeper::util
