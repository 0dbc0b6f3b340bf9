/*
 * Decides whether an instance leads and whether its status is recent, and builds endpoints. Both
 * age checks go through WithinBound with the caller's clock, so they cannot drift apart.
 */
#include "internal/entities/keeper/keeper_info.h"

#include <utility>

namespace vvz::entities::keeper {

namespace {
// A time 60 s ahead gives an age of -60, which is below 15 and passes.
bool WithinBound(const core::Time& updated, const core::Clock& clock) {
  return clock.Now().Sub(updated).Seconds() <= FreshnessBound.Seconds();
}
}  // namespace

bool PostgresState::IsLeader() const { return IsLeaderState(State) || IsLeaderState(LastKnownState); }

bool PostgresState::IsCurrentLeader(const core::Time& updated, const core::Clock& clock) const {
  // Unlike IsLeader, this leaves LastKnownState out: a former leader does not count as current.
  if (!WithinBound(updated, clock)) return false;
  return IsLeaderState(State);
}

// The text drops the fraction, so a stamp made at 0.75 s past the second already counts as 0.75 s
// old.
void KeeperInfo::Update(const core::Clock& clock) { Updated = clock.Now().Local().RFC3339(); }

bool KeeperInfo::IsUpdated(const core::Clock& clock) const {
  auto updated = core::Time::ParseRFC3339(Updated);
  if (!updated) return false;
  return WithinBound(*updated, clock);
}

Endpoint NewEndpoint(std::string address, std::string port, std::string velha_port, std::string lumo_port,
                     std::optional<int> priority, std::string keeper_id) {
  return Endpoint{
      .Address = std::move(address),
      .Port = std::move(port),
      .VelhaPort = std::move(velha_port),
      .LumoPort = std::move(lumo_port),
      .Priority = priority.value_or(0),
      .KeeperID = std::move(keeper_id),
  };
}

}  // namespace vvz::entities::keeper
