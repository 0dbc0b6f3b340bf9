#pragma once
// The keeper status document: what a keeper publishes of its instance.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/core/clock.h"
#include "internal/core/time.h"
#include "internal/entities/keeper/parameters.h"
#include "internal/entities/keeper/states.h"
#include "internal/json/json.h"

namespace vvz::entities::keeper {

// A document is fresh while its update time is at most this old.
inline constexpr core::Duration FreshnessBound = core::Second * 15;

// One recorded error of a keeper.
struct Error {
  std::string Message{};
  core::Time Time{};
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("Message", &Error::Message),
                           json::Field("Time", &Error::Time));
  }
  bool operator==(const Error&) const = default;
};

struct PostgresBinaryVersion {
  int64_t Maj = 0;
  int64_t Min = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("Maj", &PostgresBinaryVersion::Maj),
                           json::Field("Min", &PostgresBinaryVersion::Min));
  }
  bool operator==(const PostgresBinaryVersion&) const = default;
};

struct PostgresTimelineHistory {
  uint64_t TimelineID = 0;
  uint64_t SwitchPoint = 0;
  std::string Reason{};
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("timelineID", &PostgresTimelineHistory::TimelineID, json::OmitEmpty),
                           json::Field("switchPoint", &PostgresTimelineHistory::SwitchPoint, json::OmitEmpty),
                           json::Field("reason", &PostgresTimelineHistory::Reason, json::OmitEmpty));
  }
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

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("uid", &PostgresState::UID, json::OmitEmpty),
                           json::Field("generation", &PostgresState::Generation, json::OmitEmpty),
                           json::Field("listenAddress", &PostgresState::ListenAddress, json::OmitEmpty),
                           json::Field("port", &PostgresState::Port, json::OmitEmpty),
                           json::Field("velhaPort", &PostgresState::VelhaPort, json::OmitEmpty),
                           json::Field("healthy", &PostgresState::Healthy, json::OmitEmpty),
                           json::Field("state", &PostgresState::State),
                           json::Field("systemID", &PostgresState::SystemID, json::OmitEmpty),
                           json::Field("timelineID", &PostgresState::TimelineID, json::OmitEmpty),
                           json::Field("xLogPos", &PostgresState::XLogPos, json::OmitEmpty),
                           json::Field("timelinesHistory", &PostgresState::TimelinesHistory, json::OmitEmpty),
                           json::Field("pgParameters", &PostgresState::PGParameters, json::OmitEmpty),
                           json::Field("synchronousStandbys", &PostgresState::SynchronousStandbys),
                           json::Field("olderWalFile", &PostgresState::OlderWalFile, json::OmitEmpty),
                           json::Field("lastKnownState", &PostgresState::LastKnownState, json::OmitEmpty));
  }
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

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &KeeperInfo::ID),
                           json::Field("infoUID", &KeeperInfo::InfoUID, json::OmitEmpty),
                           json::Field("state", &KeeperInfo::State),
                           json::Field("uid", &KeeperInfo::UID, json::OmitEmpty),
                           json::Field("clusterUID", &KeeperInfo::ClusterUID, json::OmitEmpty),
                           json::Field("bootUUID", &KeeperInfo::BootUUID, json::OmitEmpty),
                           json::Field("postgresBinaryVersion", &KeeperInfo::PostgresBinaryVersion),
                           json::Field("priority", &KeeperInfo::Priority, json::OmitEmpty),
                           json::Field("postgresState", &KeeperInfo::PostgresState, json::OmitEmpty),
                           json::Field("updated", &KeeperInfo::Updated, json::OmitEmpty),
                           json::Field("errors", &KeeperInfo::Errors, json::OmitEmpty));
  }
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
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("Address", &Endpoint::Address),
                           json::Field("Port", &Endpoint::Port),
                           json::Field("VelhaPort", &Endpoint::VelhaPort),
                           json::Field("LumoPort", &Endpoint::LumoPort),
                           json::Field("Priority", &Endpoint::Priority),
                           json::Field("KeeperID", &Endpoint::KeeperID));
  }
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
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &InstantStatus::ID),
                           json::Field("leader_id", &InstantStatus::LeaderID),
                           json::Field("term", &InstantStatus::Term),
                           json::Field("online", &InstantStatus::Online),
                           json::Field("state", &InstantStatus::State),
                           json::Field("last_known_state", &InstantStatus::LastKnownState));
  }
  bool operator==(const InstantStatus&) const = default;
};

// The extension's configuration as the keeper reads it.
struct StatusConfig {
  int ID = 0;
  int Term = 0;
  int NQuorum = 0;
  int MinNodes = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("ID", &StatusConfig::ID),
                           json::Field("Term", &StatusConfig::Term),
                           json::Field("NQuorum", &StatusConfig::NQuorum),
                           json::Field("MinNodes", &StatusConfig::MinNodes));
  }
  bool operator==(const StatusConfig&) const = default;
};

// What a node of the group says of it: whether the node leads the group,
// and whether a given node is one of the group's members.
struct Membership {
  bool Leads = false;
  bool Member = false;
  bool operator==(const Membership&) const = default;
};

// A keeper's state and shard, as kept in the daemon's map of keeper states.
struct StateWithShard {
  InstantState State{};
  std::string Shard{};
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("State", &StateWithShard::State),
                           json::Field("Shard", &StateWithShard::Shard));
  }
  bool operator==(const StateWithShard&) const = default;
};

}  // namespace vvz::entities::keeper
