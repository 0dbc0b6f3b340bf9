#pragma once
// Small records the subsystems exchange or keep in the store: syncpoints,
// configuration revisions and their history, command history entries, a
// node daemon's status, the extension's table catalogue and the
// descriptions of server parameters and option rules.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/time.h"
#include "internal/entities/cluster/repgroup.h"
#include "internal/json/json.h"

namespace vvz::entities::cluster {

// An absent document, key or user.
inline const core::Error ErrNoData = core::Sentinel("no data");

// A cluster-wide consistent point.
struct Syncpoint {
  core::Time Time{};
  int64_t CSN = 0;
  std::map<int, std::string> LSNs{};  // group number to WAL position
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("time", &Syncpoint::Time),
                           json::Field("CSN", &Syncpoint::CSN),
                           json::Field("LSNs", &Syncpoint::LSNs, json::NullWhenEmpty));
  }
  bool operator==(const Syncpoint&) const = default;
};

// One revision of the configuration.
struct ConfigRevision {
  std::string ID{};  // local time, 2006-01-02T15:04:05
  std::string Operation{};
  std::string Command{};
  std::string Host{};
  std::string User{};

  // "ID: %s | HOST: %s | USER: %s | COMMAND: %s"
  std::string String() const;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &ConfigRevision::ID),
                           json::Field("operation", &ConfigRevision::Operation),
                           json::Field("command", &ConfigRevision::Command),
                           json::Field("host", &ConfigRevision::Host),
                           json::Field("user", &ConfigRevision::User));
  }
  bool operator==(const ConfigRevision&) const = default;
};

// Revision ids in the order they were made: by their time, then by the
// number a later revision of the same second carries after a point (".2"
// before ".10"); the id without a number comes first.
bool RevisionIDLess(std::string_view a, std::string_view b);

struct ConfigHistory {
  int Limit = 0;
  std::vector<ConfigRevision> Revisions{};
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("limit", &ConfigHistory::Limit),
                           json::Field("revisions", &ConfigHistory::Revisions));
  }
  bool operator==(const ConfigHistory&) const = default;
};

// One entry of the command history.
struct CommandResult {
  std::string Command{};
  std::string Time{};
  std::string Host{};
  std::string User{};
  std::string Error{};
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("command", &CommandResult::Command),
                           json::Field("time", &CommandResult::Time),
                           json::Field("host", &CommandResult::Host),
                           json::Field("user", &CommandResult::User),
                           json::Field("error", &CommandResult::Error, json::OmitEmpty));
  }
  bool operator==(const CommandResult&) const = default;
};

// A node daemon's status as the control tool reads it.
struct DaemonInfo {
  std::string Status{};
  std::string Cluster{};
  int64_t Uptime = 0;
  std::vector<std::string> NetInterfaces{};
  std::vector<std::string> ClusterStore{};
  std::string LogLevel{};
  int RunServices = 0;
  std::string ClusterUUID{};
  std::string BootUUID{};
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("status", &DaemonInfo::Status),
                           json::Field("cluster", &DaemonInfo::Cluster),
                           json::Field("uptime", &DaemonInfo::Uptime),
                           json::Field("net_interfaces", &DaemonInfo::NetInterfaces, json::NullWhenEmpty),
                           json::Field("cluster_store", &DaemonInfo::ClusterStore, json::NullWhenEmpty),
                           json::Field("log_level", &DaemonInfo::LogLevel),
                           json::Field("run_services", &DaemonInfo::RunServices),
                           json::Field("cluster_uuid", &DaemonInfo::ClusterUUID),
                           json::Field("boot_uuid", &DaemonInfo::BootUUID));
  }
  bool operator==(const DaemonInfo&) const = default;
};

inline constexpr const char* DaemonStatusOK = "OK";
inline constexpr const char* DaemonStatusUnavailable = "UNAVAILABLE";
inline constexpr const char* DaemonStatusUnknownHost = "UNKNOWN_HOST";
inline constexpr const char* DaemonStatusInvalidCluster = "INVALID_CLUSTER";
inline constexpr const char* DaemonStatusBadResponse = "BAD_RESPONSE";
inline constexpr const char* DaemonStatusConnectRefused = "CONNECT_REFUSED";
inline constexpr const char* DaemonStatusNodeMismatch = "NODE_MISMATCH";

struct ShardedTable {
  std::string Schema{};
  std::string Relname{};
  int Nparts = 0;
  std::vector<int> Partmap{};  // partition number to group number
  std::string ColocateWithSchema{};
  std::string ColocateWithRelname{};
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("Schema", &ShardedTable::Schema),
                           json::Field("Relname", &ShardedTable::Relname),
                           json::Field("Nparts", &ShardedTable::Nparts),
                           json::Field("Partmap", &ShardedTable::Partmap),
                           json::Field("ColocateWithSchema", &ShardedTable::ColocateWithSchema),
                           json::Field("ColocateWithRelname", &ShardedTable::ColocateWithRelname));
  }
  bool operator==(const ShardedTable&) const = default;
};

struct GlobalTable {
  std::string Schema{};
  std::string Relname{};
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("Schema", &GlobalTable::Schema),
                           json::Field("Relname", &GlobalTable::Relname));
  }
  bool operator==(const GlobalTable&) const = default;
};

// The table catalogue of the extension.
struct ExtensionDictionary {
  std::vector<ShardedTable> ShardedTables{};
  std::vector<GlobalTable> GlobalTables{};
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("ShardedTables", &ExtensionDictionary::ShardedTables),
                           json::Field("GlobalTables", &ExtensionDictionary::GlobalTables));
  }
  bool operator==(const ExtensionDictionary&) const = default;
};

// The lists of a catalogue; empty lists for an absent one.
std::vector<ShardedTable> GetShardedTables(const ExtensionDictionary* dict);
std::vector<GlobalTable> GetGlobalTables(const ExtensionDictionary* dict);

// One option rule of the option template.
struct Param {
  std::string Name{};
  std::optional<std::string> Value{};
  bool Forced = false;  // imposed even over a value the user gave
  bool Hidden = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("Name", &Param::Name),
                           json::Field("Value", &Param::Value),
                           json::Field("Forced", &Param::Forced),
                           json::Field("Hidden", &Param::Hidden));
  }
  bool operator==(const Param&) const = default;
};

// The description of one server parameter.
struct ConfigParameter {
  std::string Name{};
  std::string Vartype{};
  std::optional<std::string> MinVal{};
  std::optional<std::string> MaxVal{};
  std::optional<std::string> Unit{};
  std::optional<std::vector<std::string>> Enumvals{};
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &ConfigParameter::Name),
                           json::Field("vartype", &ConfigParameter::Vartype),
                           json::Field("minval", &ConfigParameter::MinVal, json::OmitEmpty),
                           json::Field("maxval", &ConfigParameter::MaxVal, json::OmitEmpty),
                           json::Field("unit", &ConfigParameter::Unit, json::OmitEmpty),
                           json::Field("enumvals", &ConfigParameter::Enumvals, json::OmitEmpty));
  }
  bool operator==(const ConfigParameter&) const = default;
};

}  // namespace vvz::entities::cluster
