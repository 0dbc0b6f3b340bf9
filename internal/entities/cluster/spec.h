#pragma once
// The cluster specification: the stored cluster document, the file the
// user writes, the conversions between them, their defaults and the
// validation every command runs before it stores a specification.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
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
#include "internal/json/json.h"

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
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("Port", &HTTP::Port),
                           json::Field("PortMetrics", &HTTP::PortMetrics),
                           json::Field("SSLCert", &HTTP::SSLCert, json::OmitEmpty),
                           json::Field("SSLKey", &HTTP::SSLKey, json::OmitEmpty));
  }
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
  cluster::FDWOptions FDWOptions{};

  // An absent HTTP becomes the default ports; a Port of 0 or less becomes
  // 15432, then a PortMetrics of 0 or less becomes Port.
  void FillPortsHTTP();
  // Turns the legacy credential fields into users and makes sure the
  // superuser, a replication user and the velha replication user exist.
  // A built-in user without a method gets default_method: DefaultAuthMethod
  // when a specification enters the system (init, update), AuthMethodTrust
  // when a stored document is read, the rule it was written under, so that
  // reading never changes what a stored document means.
  void FillUsersIfNotExists(const AuthMethod& default_method = DefaultAuthMethod);
  // Fills the defaults, applies the option rules and validates; changes
  // the specification in place even when it fails.
  core::Error ValidateAndFix(const core::Context& ctx, const logger::LoggerPtr& log, uint16_t repfactor,
                             const ParamProvider& provider);
  // Every FDWOptions key names one of the params.
  core::Error CheckAvailableFdwOptions(const core::Context& ctx, const std::vector<Param>& params) const;
  // The statement, wrapped in security_exec when the administrative user
  // is not a superuser.
  core::Result<std::string> WrapQuery(const std::string& statement) const;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("PgSuAuthMethod", &ClusterSpec::PgSuAuthMethod, json::OmitEmpty),
                           json::Field("PgSuPassword", &ClusterSpec::PgSuPassword, json::OmitEmpty),
                           json::Field("PgSuUsername", &ClusterSpec::PgSuUsername, json::OmitEmpty),
                           json::Field("PgSuSSLKey", &ClusterSpec::PgSuSSLKey, json::OmitEmpty),
                           json::Field("PgSuSSLCert", &ClusterSpec::PgSuSSLCert, json::OmitEmpty),
                           json::Field("PgSSLRootCert", &ClusterSpec::PgSSLRootCert, json::OmitEmpty),
                           json::Field("PgSSLMode", &ClusterSpec::PgSSLMode, json::OmitEmpty),
                           json::Field("PgReplAuthMethod", &ClusterSpec::PgReplAuthMethod, json::OmitEmpty),
                           json::Field("PgReplPassword", &ClusterSpec::PgReplPassword, json::OmitEmpty),
                           json::Field("PgReplUsername", &ClusterSpec::PgReplUsername, json::OmitEmpty),
                           json::Field("PgReplSSLKey", &ClusterSpec::PgReplSSLKey, json::OmitEmpty),
                           json::Field("PgReplSSLCert", &ClusterSpec::PgReplSSLCert, json::OmitEmpty),
                           json::Field("Users", &ClusterSpec::Users, json::OmitEmpty),
                           json::Field("HTTP", &ClusterSpec::HTTP, json::OmitEmpty),
                           json::Field("MarloSpec", &ClusterSpec::MarloSpec),
                           json::Field("NeedCleanDataOnInit", &ClusterSpec::NeedCleanDataOnInit, json::OmitEmpty),
                           json::Field("FDWOptions", &ClusterSpec::FDWOptions, json::OmitEmpty));
  }
  bool operator==(const ClusterSpec&) const = default;
};

// Nothing happens for an absent specification.
void FillUsersIfNotExists(ClusterSpec* spec, const AuthMethod& default_method = DefaultAuthMethod);

// The cluster document.
struct ClusterData {
  uint64_t FormatVersion = 0;
  ClusterSpec Spec{};
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("FormatVersion", &ClusterData::FormatVersion),
                           json::Field("Spec", &ClusterData::Spec));
  }
  bool operator==(const ClusterData&) const = default;
};

// One configuration revision: both specifications.
struct FullSpec {
  std::optional<cluster::TureenSpec> TureenSpec{};
  std::optional<cluster::ClusterSpec> ClusterSpec{};
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("TureenSpec", &FullSpec::TureenSpec, json::OmitEmpty),
                           json::Field("ClusterSpec", &FullSpec::ClusterSpec, json::OmitEmpty));
  }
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

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("ConfigVersion", &ClusterSpecNew::ConfigVersion),
                           json::Field("Repfactor", &ClusterSpecNew::Repfactor),
                           json::Field("DataDir", &ClusterSpecNew::DataDir, json::OmitEmpty),
                           json::Field("PGsInitialPort", &ClusterSpecNew::PGsInitialPort, json::OmitEmpty),
                           json::Field("LumoInitialPort", &ClusterSpecNew::LumoInitialPort, json::OmitEmpty),
                           json::Field("VelhaInitialPort", &ClusterSpecNew::VelhaInitialPort, json::OmitEmpty),
                           json::Field("PgSuAuthMethod", &ClusterSpecNew::PgSuAuthMethod, json::OmitEmpty),
                           json::Field("PgSuPassword", &ClusterSpecNew::PgSuPassword, json::OmitEmpty),
                           json::Field("PgSuSSLKey", &ClusterSpecNew::PgSuSSLKey, json::OmitEmpty),
                           json::Field("PgSuSSLCert", &ClusterSpecNew::PgSuSSLCert, json::OmitEmpty),
                           json::Field("PgSSLRootCert", &ClusterSpecNew::PgSSLRootCert, json::OmitEmpty),
                           json::Field("PgSSLMode", &ClusterSpecNew::PgSSLMode, json::OmitEmpty),
                           json::Field("PgSuUsername", &ClusterSpecNew::PgSuUsername, json::OmitEmpty),
                           json::Field("PgReplAuthMethod", &ClusterSpecNew::PgReplAuthMethod, json::OmitEmpty),
                           json::Field("PgReplPassword", &ClusterSpecNew::PgReplPassword, json::OmitEmpty),
                           json::Field("PgReplUsername", &ClusterSpecNew::PgReplUsername, json::OmitEmpty),
                           json::Field("PgReplSSLKey", &ClusterSpecNew::PgReplSSLKey, json::OmitEmpty),
                           json::Field("PgReplSSLCert", &ClusterSpecNew::PgReplSSLCert, json::OmitEmpty),
                           json::Field("Users", &ClusterSpecNew::Users, json::OmitEmpty),
                           json::Field("HTTP", &ClusterSpecNew::HTTP, json::OmitEmpty),
                           json::Field("ShardSpec", &ClusterSpecNew::ShardSpec),
                           json::Field("Topology", &ClusterSpecNew::Topology, json::OmitEmpty),
                           json::Field("FDWOptions", &ClusterSpecNew::FDWOptions));
  }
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
