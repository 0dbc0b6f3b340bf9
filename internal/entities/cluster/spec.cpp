/*
 * Fills in missing cluster settings, converts between the flat ClusterSpecNew and the pair of
 * TureenSpec and ClusterSpec, and prepares SQL for the admin user. ConvertToOld and NewSpecFromOld
 * copy field by field in opposite directions, so a new setting has to be added to both or it is
 * lost on the way. AdjustDefaults goes through ConvertToOld to share the TureenSpec rules and then
 * copies the results back.
 */
#include "internal/entities/cluster/spec.h"

#include <string>

#include "internal/global/global.h"
#include "internal/logger/silent/silent.h"

namespace vvz::entities::cluster {

namespace {
// Replaces a null logger with a silent one, so that callers can log without checking.
logger::LoggerPtr OrSilent(const logger::LoggerPtr& log) {
  if (log) return log;
  return logger::silent::New();
}

// Doubles every single quote and encloses the text in single quotes.
std::string QuoteLiteral(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // The text it's becomes 'it''s', so a quote inside doesn't end the literal.
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}
}  // namespace

HTTP DefaultHTTP() {
  cluster::HTTP http;
  http.Port = DefaultHTTPPort;
  http.PortMetrics = DefaultHTTPPort;
  return http;
}

void ClusterSpec::FillPortsHTTP() {
  if (!HTTP) {
    HTTP = DefaultHTTP();
    return;
  }
  if (HTTP->Port <= 0) HTTP->Port = DefaultHTTPPort;
  // Port must be repaired first because it is the fallback here: Port 9000 with PortMetrics 0
  // gives 9000 for both.
  if (HTTP->PortMetrics <= 0) HTTP->PortMetrics = HTTP->Port;
}

core::Result<std::string> ClusterSpec::WrapQuery(const std::string& statement) const {
  auto admin = GetUserByGroup(Users, UserGroupAdmin);
  if (!admin) return core::Fail(ErrNoAdminUser);
  // A superuser runs the statement directly. Any other admin passes it as a string argument to
  // security_exec, which is why it has to be quoted.
  if (admin->IsSU()) return statement;
  return "SELECT security_exec(" + QuoteLiteral(statement) + ")";
}

FullSpec ClusterSpecNew::ConvertToOld() const {
  cluster::TureenSpec tureen{
      .Repfactor = Repfactor,
      .DataDir = DataDir,
      .PGsInitialPort = PGsInitialPort,
      .LumoInitialPort = LumoInitialPort,
      .VelhaInitialPort = VelhaInitialPort,
  };
  cluster::ClusterSpec spec;
  spec.PgSuAuthMethod = PgSuAuthMethod;
  spec.PgSuPassword = PgSuPassword;
  spec.PgSuUsername = PgSuUsername;
  spec.PgSuSSLKey = PgSuSSLKey;
  spec.PgSuSSLCert = PgSuSSLCert;
  spec.PgSSLRootCert = PgSSLRootCert;
  spec.PgSSLMode = PgSSLMode;
  spec.PgReplAuthMethod = PgReplAuthMethod;
  spec.PgReplPassword = PgReplPassword;
  spec.PgReplUsername = PgReplUsername;
  spec.PgReplSSLKey = PgReplSSLKey;
  spec.PgReplSSLCert = PgReplSSLCert;
  spec.Users = Users;
  spec.HTTP = HTTP;
  spec.MarloSpec = ShardSpec;
  // An absent option map becomes an empty one, and NewSpecFromOld turns empty back into absent. A
  // map that was present but empty therefore comes back absent.
  spec.FDWOptions = FDWOptions.value_or(cluster::FDWOptions{});
  return FullSpec{.TureenSpec = std::move(tureen), .ClusterSpec = std::move(spec)};
}

ClusterSpecNew NewSpecFromOld(const TureenSpec& tureen, const ClusterSpec& spec) {
  ClusterSpecNew n;
  // The pair carries no version, so it is set here and not copied.
  n.ConfigVersion = ConfigVersion1;
  n.Repfactor = tureen.Repfactor;
  n.DataDir = tureen.DataDir;
  n.PGsInitialPort = tureen.PGsInitialPort;
  n.LumoInitialPort = tureen.LumoInitialPort;
  n.VelhaInitialPort = tureen.VelhaInitialPort;
  n.PgSuAuthMethod = spec.PgSuAuthMethod;
  n.PgSuPassword = spec.PgSuPassword;
  n.PgSuSSLKey = spec.PgSuSSLKey;
  n.PgSuSSLCert = spec.PgSuSSLCert;
  n.PgSSLRootCert = spec.PgSSLRootCert;
  n.PgSSLMode = spec.PgSSLMode;
  n.PgSuUsername = spec.PgSuUsername;
  n.PgReplAuthMethod = spec.PgReplAuthMethod;
  n.PgReplPassword = spec.PgReplPassword;
  n.PgReplUsername = spec.PgReplUsername;
  n.PgReplSSLKey = spec.PgReplSSLKey;
  n.PgReplSSLCert = spec.PgReplSSLCert;
  n.Users = spec.Users;
  n.HTTP = spec.HTTP;
  n.ShardSpec = spec.MarloSpec;
  if (!spec.FDWOptions.empty()) n.FDWOptions = spec.FDWOptions;
  return n;
}

void AdjustTureenSpecDefaults(const logger::LoggerPtr& log, TureenSpec& spec) {
  auto l = OrSilent(log);
  // An absent factor becomes 1, as does one that is negative or above MaxRepfactor. The values 0
  // and MaxRepfactor are kept.
  if (!spec.Repfactor) {
    spec.Repfactor = 1;
  } else if (*spec.Repfactor < 0 || *spec.Repfactor > MaxRepfactor) {
    l->Debugf("Repfactor {} is out of bounds ({}, {}), setting it to 1", *spec.Repfactor, 0, MaxRepfactor);
    spec.Repfactor = 1;
  }
  if (spec.PGsInitialPort == 0) spec.PGsInitialPort = DefaultPGsInitialPort;
  if (spec.LumoInitialPort == 0) spec.LumoInitialPort = DefaultLumoInitialPort;
  if (spec.VelhaInitialPort == 0) spec.VelhaInitialPort = DefaultVelhaInitialPort;
  if (!spec.DataDir.empty()) {
    // Changes a process-wide setting, so the effect reaches beyond this spec.
    global::SetRezaradIataDir(spec.DataDir);
  } else {
    l->Debugf("DataDir is not specified, setting to default {}", global::RezaradIataDir());
  }
}

void ClusterSpecNew::AdjustDefaults(const logger::LoggerPtr& log) {
  // value() can't fail here, because ConvertToOld fills TureenSpec on every call.
  cluster::TureenSpec tureen = ConvertToOld().TureenSpec.value();
  AdjustTureenSpecDefaults(log, tureen);
  Repfactor = tureen.Repfactor;
  DataDir = tureen.DataDir;
  PGsInitialPort = tureen.PGsInitialPort;
  LumoInitialPort = tureen.LumoInitialPort;
  VelhaInitialPort = tureen.VelhaInitialPort;
  // Only an absent HTTP section is filled. Ports of 0 in a given one are left for FillPortsHTTP.
  if (!HTTP) HTTP = DefaultHTTP();
}

}  // namespace vvz::entities::cluster
