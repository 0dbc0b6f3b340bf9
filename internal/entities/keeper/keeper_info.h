#pragma once
// The keeper status document: what a keeper publishes of its instance.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/clock.h"
#include "internal/core/time.h"
#include "internal/entities/keeper/parameters.h"
#include "internal/entities/keeper/states.h"

namespace vvz::entities::keeper {

// A document is fresh while its update time is at most this old.
inline constexpr core::Duration FreshnessBound = core::Second * 15;

// One recorded error of a keeper.
struct Error {
  std::string Message{};
  core::Time Time{};
  bool operator==(const Error&) const = default;
};

struct PostgresBinaryVersion {
  int64_t Maj = 0;
  int64_t Min = 0;
  bool operator==(const PostgresBinaryVersion&) const = default;
};

struct PostgresTimelineHistory {
  uint64_t TimelineID = 0;
  uint64_t SwitchPoint = 0;
  std::string Reason{};
  bool operator==(const PostgresTimelineHistory&) const = default;
};
using PostgresTimelinesHistory = std::vector<PostgresTimelineHistory>;

// The instance part of the status document.
struct PostgresState {
  std::string UID{};
  int64_t Generation = 0;
  std::string ListenAddress{};
  std::string Port{};       // decimal text
  std::string VelhaPort{};  // decimal text
  bool Healthy = false;
  InstantState State{};
  std::string SystemID{};
  uint64_t TimelineID = 0;
  uint64_t XLogPos = 0;
  PostgresTimelinesHistory TimelinesHistory{};
  Parameters PGParameters{};
  std::optional<std::vector<std::string>> SynchronousStandbys{};
  std::string OlderWalFile{};
  InstantState LastKnownState{};

  // State or LastKnownState is LEADER_RW or LEADER_RO.
  bool IsLeader() const;
  // Within the freshness bound of `updated` (a time in the future counts
  // as fresh), State is LEADER_RW or LEADER_RO.
  bool IsCurrentLeader(const core::Time& updated, const core::Clock& clock = core::RealClock()) const;

  bool operator==(const PostgresState&) const = default;
};

// The keeper status document.
struct KeeperInfo {
  int64_t ID = 0;
  std::string InfoUID{};
  KeeperState State{};
  std::string UID{};  // keeper_N
  std::string ClusterUID{};
  std::string BootUUID{};
  keeper::PostgresBinaryVersion PostgresBinaryVersion{};
  std::optional<int> Priority{};
  std::optional<keeper::PostgresState> PostgresState{};
  std::string Updated{};  // RFC 3339 to the second, local zone offset
  std::vector<Error> Errors{};

  // Stamps Updated with the current time.
  void Update(const core::Clock& clock = core::RealClock());
  // Updated parses and is at most 15 s old (a time in the future counts as
  // fresh); an empty or unparsable time is never fresh.
  bool IsUpdated(const core::Clock& clock = core::RealClock()) const;

  bool operator==(const KeeperInfo&) const = default;
};

// Where to connect to one instance.
struct Endpoint {
  std::string Address{};
  std::string Port{};
  std::string VelhaPort{};
  std::string LumoPort{};
  int Priority = 0;
  std::string KeeperID{};
  bool operator==(const Endpoint&) const = default;
};

// Priority 0 when none is given.
Endpoint NewEndpoint(std::string address, std::string port, std::string velha_port, std::string lumo_port,
                     std::optional<int> priority, std::string keeper_id);

// One row of the high-availability extension's status view; the columns
// are id, leader_id, term, online, state and last_known_state.
struct InstantStatus {
  int ID = 0;
  int LeaderID = 0;
  int Term = 0;
  bool Online = false;
  InstantState State{};
  std::string LastKnownState{};
  bool operator==(const InstantStatus&) const = default;
};

// The extension's configuration as the keeper reads it.
struct StatusConfig {
  int ID = 0;
  int Term = 0;
  int NQuorum = 0;
  int MinNodes = 0;
  bool operator==(const StatusConfig&) const = default;
};

// A keeper's state and shard, as kept in the daemon's map of keeper states.
struct StateWithShard {
  InstantState State{};
  std::string Shard{};
  bool operator==(const StateWithShard&) const = default;
};

}  // namespace vvz::entities::keeper
