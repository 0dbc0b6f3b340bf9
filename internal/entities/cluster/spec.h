#pragma once
// The cluster specification: the stored cluster document, the file the
// user writes, the conversions between them, their defaults and the
// validation every command runs before it stores a specification.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/layout.h"
#include "internal/entities/cluster/param_provider.h"
#include "internal/entities/cluster/records.h"
#include "internal/entities/cluster/topology.h"
#include "internal/entities/cluster/user.h"
#include "internal/entities/shard/shard_spec.h"
#include "internal/logger/logger.h"

namespace vvz::entities::cluster {

inline constexpr int DefaultHTTPPort = 15432;
inline constexpr int MaxRepfactor = 65535;
inline constexpr const char* ConfigVersion1 = "1";

// Option name to value.
using FDWOptions = std::map<std::string, std::string>;

// Node-daemon HTTP settings.
struct HTTP {
  int Port = 0;
  int PortMetrics = 0;
  std::string SSLCert{};
  std::string SSLKey{};
  bool operator==(const HTTP&) const = default;
};

// Port and PortMetrics 15432.
HTTP DefaultHTTP();

// The stored cluster-wide settings.
struct ClusterSpec {
  // Pg* credential fields are the older way of naming the built-in
  // users; FillUsersIfNotExists moves them into Users.
  std::string PgSuAuthMethod{};
  std::string PgSuPassword{};
  std::string PgSuUsername{};
  std::string PgSuSSLKey{};
  std::string PgSuSSLCert{};
  std::string PgSSLRootCert{};
  std::string PgSSLMode{};
  std::string PgReplAuthMethod{};
  std::string PgReplPassword{};
  std::string PgReplUsername{};
  std::string PgReplSSLKey{};
  std::string PgReplSSLCert{};
  std::vector<User> Users{};
  std::optional<cluster::HTTP> HTTP{};
  shard::ShardSpec MarloSpec{};
  bool NeedCleanDataOnInit = false;
  std::optional<cluster::FDWOptions> FDWOptions{};

  // An absent HTTP becomes the default ports; a Port of 0 or less becomes
  // 15432, then a PortMetrics of 0 or less becomes Port.
  void FillPortsHTTP();
  // Turns the legacy credential fields into users and makes sure the
  // superuser, a replication user and the velha replication user exist.
  void FillUsersIfNotExists();
  // Fills the defaults, applies the option rules and validates; changes
  // the specification in place even when it fails.
  core::Error ValidateAndFix(const core::Context& ctx, const logger::LoggerPtr& log, uint16_t repfactor,
                             const ParamProvider& provider);
  // Every FDWOptions key names one of the params.
  core::Error CheckAvailableFdwOptions(const core::Context& ctx, const std::vector<Param>& params) const;
  // The statement, wrapped in security_exec when the administrative user
  // is not a superuser.
  core::Result<std::string> WrapQuery(const std::string& statement) const;

  bool operator==(const ClusterSpec&) const = default;
};

// Nothing happens for an absent specification.
void FillUsersIfNotExists(ClusterSpec* spec);

// The cluster document.
struct ClusterData {
  uint64_t FormatVersion = 0;
  ClusterSpec Spec{};
  bool operator==(const ClusterData&) const = default;
};

// One configuration revision: both specifications.
struct FullSpec {
  std::optional<cluster::TureenSpec> TureenSpec{};
  std::optional<cluster::ClusterSpec> ClusterSpec{};
  bool operator==(const FullSpec&) const = default;
};

// The specification file.
struct ClusterSpecNew {
  std::string ConfigVersion{};
  std::optional<int> Repfactor{};
  std::string DataDir{};
  int PGsInitialPort = 0;
  int LumoInitialPort = 0;
  int VelhaInitialPort = 0;
  std::string PgSuAuthMethod{};
  std::string PgSuPassword{};
  std::string PgSuSSLKey{};
  std::string PgSuSSLCert{};
  std::string PgSSLRootCert{};
  std::string PgSSLMode{};
  std::string PgSuUsername{};
  std::string PgReplAuthMethod{};
  std::string PgReplPassword{};
  std::string PgReplUsername{};
  std::string PgReplSSLKey{};
  std::string PgReplSSLCert{};
  std::vector<User> Users{};
  std::optional<cluster::HTTP> HTTP{};
  shard::ShardSpec ShardSpec{};
  cluster::Topology Topology{};  // used by the initialisation only
  std::optional<cluster::FDWOptions> FDWOptions{};

  // Both parts present; the topology is dropped.
  FullSpec ConvertToOld() const;
  // The layout defaults on the file's own fields, then the default HTTP
  // settings when HTTP is absent.
  void AdjustDefaults(const logger::LoggerPtr& log);

  bool operator==(const ClusterSpecNew&) const = default;
};

// The file form of stored specifications (ConfigVersion "1", no topology).
ClusterSpecNew NewSpecFromOld(const TureenSpec& tureen, const ClusterSpec& spec);

// Repfactor 1 when absent or out of bounds, the default initial ports for
// zeros; a non-empty DataDir becomes the process-wide data directory.
void AdjustTureenSpecDefaults(const logger::LoggerPtr& log, TureenSpec& spec);

inline const core::Error ErrMinSyncNotSet = core::Sentinel("minSynchronousStandbys must be set");
inline const core::Error ErrMinSyncAboveRepfactor = core::Sentinel("minSynchronousStandbys greater repfactor");
inline const core::Error ErrMinSyncNotBelowMaxSync = core::Sentinel("minSynchronousStandbys greater maxSynchronousStandbys");
inline const core::Error ErrReplPasswordNotProvided = core::Sentinel("password not provided for password repl auth method");
inline const core::Error ErrSuPasswordNotProvided = core::Sentinel("password not provided for password su auth method");
inline const core::Error ErrUserPasswordNotProvided = core::Sentinel("password not provided for password auth method");
inline const core::Error ErrSuSSLKeyNotSpecified = core::Sentinel("PgSuSSLKey not specified");
inline const core::Error ErrReplSSLKeyNotSpecified = core::Sentinel("PgReplSSLKey not specified");
inline const core::Error ErrSSLRootCertNotSpecified = core::Sentinel("PgSSLRootCert not specified");
inline const core::Error ErrInvalidSSLMode = core::Sentinel("invalid value of PgSSLMode");
inline const core::Error ErrSSLParamNotOn = core::Sentinel("pgParameter ssl must be specified and set to on");
inline const core::Error ErrSSLCertFileNotSpecified = core::Sentinel("pgParameter ssl_cert_file not specified");
inline const core::Error ErrSSLKeyFileNotSpecified = core::Sentinel("pgParameter ssl_key_file not specified");
inline const core::Error ErrSSLCAFileNotSpecified = core::Sentinel("pgParameter ssl_ca_file not specified");
inline const core::Error ErrStrictUserHBANotSet = core::Sentinel("StrictUserHBA must be specified and set to true");
inline const core::Error ErrInvalidFdwOption = core::Sentinel("invalid fdw option");
inline const core::Error ErrNoAdminUser = core::Sentinel("get word user failed");

}  // namespace vvz::entities::cluster
