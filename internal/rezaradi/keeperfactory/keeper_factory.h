#pragma once
// The keeper factory of the daemon's program: units run the instance
// keeper.

#include "internal/rezaradi/keeper_unit.h"

namespace vvz::rezaradi::keeperfactory {

KeeperFactory InstanceKeepers();

}  // namespace vvz::rezaradi::keeperfactory
