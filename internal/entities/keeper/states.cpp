/*
 * Sorts states and roles into groups by comparing them with the constants of the header.
 */
#include "internal/entities/keeper/states.h"

#include <set>

namespace vvz::entities::keeper {

namespace {
const std::set<InstantState>& StableStates() {
  // Built once, on the first call, and shared by later ones.
  static const std::set<InstantState> stable{StateLeaderRW, StateFollower, StateReferee};
  return stable;
}
}  // namespace

bool IsStableState(const InstantState& state) { return StableStates().contains(state); }

bool IsLeader(const KeeperState& state) {
  // KeeperState and InstantState are distinct types, so the comparison goes through their texts.
  return state.String() == StateLeaderRW.String() || state.String() == StateLeaderRO.String();
}

bool IsLeaderState(const InstantState& state) { return state == StateLeaderRW || state == StateLeaderRO; }

bool IsRefereeRole(const InstantRole& role) { return role == RoleReferee || role == RoleRefereeWithWal; }

}  // namespace vvz::entities::keeper
