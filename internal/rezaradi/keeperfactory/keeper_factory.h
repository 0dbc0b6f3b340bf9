#pragma once
// The keeper factory of the daemon's program: units run the instance
// keeper.

#include <functional>

#include "internal/rezaradi/keeper_unit.h"

namespace vvz::keeper {
class Keeper;
}  // namespace vvz::keeper

namespace vvz::rezaradi::keeperfactory {

// Each new keeper is handed to prepare, when given, before its unit runs
// (test daemons wrap what it asks of its instance).
KeeperFactory InstanceKeepers(std::function<void(keeper::Keeper&)> prepare = {});

}  // namespace vvz::rezaradi::keeperfactory
