/*
 * Turns an instance's address and a user group into the key-value map that connection strings are
 * rendered from. The cluster's users are first completed on a scratch copy, the user of the
 * requested group is picked from them, and the map is filled from that user and the endpoint.
 * Foreign-server options are a separate step that overwrites existing keys, so it has to come
 * after the map is filled.
 */
#include <utility>
#include <vector>

#include "internal/cluster/connections.h"

namespace vvz::cluster {

namespace users = entities::cluster;

namespace {

// The specification's users completed as reading the cluster document
// completes them, on a copy of the fields that completion looks at.
std::vector<users::User> completedUsers(const users::ClusterSpec& spec) {
  users::ClusterSpec creds;
  creds.PgSuAuthMethod = spec.PgSuAuthMethod;
  creds.PgSuPassword = spec.PgSuPassword;
  creds.PgSuUsername = spec.PgSuUsername;
  creds.PgSuSSLKey = spec.PgSuSSLKey;
  creds.PgSuSSLCert = spec.PgSuSSLCert;
  creds.PgReplAuthMethod = spec.PgReplAuthMethod;
  creds.PgReplPassword = spec.PgReplPassword;
  creds.PgReplUsername = spec.PgReplUsername;
  creds.PgReplSSLKey = spec.PgReplSSLKey;
  creds.PgReplSSLCert = spec.PgReplSSLCert;
  creds.Users = spec.Users;
  creds.FillUsersIfNotExists(users::AuthMethodTrust);
  return std::move(creds.Users);
}

}  // namespace

core::Result<ConnParams> FillConnectionParameters(const users::ClusterData& data,
                                                  const entities::keeper::Endpoint& endpoint,
                                                  const users::UserGroup& group) {
  auto user = users::GetUserByGroup(completedUsers(data.Spec), group);
  if (!user) return core::Fail(user.error());
  ConnParams params{
      {"dbname", std::string(kDefaultDatabase)},
      {"application_name", std::string(kApplicationName)},
      {"user", user->Name},
      {"host", endpoint.Address},
      {"port", endpoint.Port},
  };
  // A certificate takes precedence: a user with both a certificate and a password gets no password
  // parameter.
  if (!user->SSLCert.empty()) {
    params["sslcert"] = user->SSLCert;
    params["sslrootcert"] = data.Spec.PgSSLRootCert;
    params["sslkey"] = user->SSLKey;
    params["sslmode"] = data.Spec.PgSSLMode;
  } else if (user->AuthMethod != users::AuthMethodTrust) {
    params["password"] = user->Password;
  }
  // Left out when empty, so the key's presence alone tells that the endpoint has such a port.
  if (!endpoint.LumoPort.empty()) params["lumo_port"] = endpoint.LumoPort;
  return params;
}

// With a dbname option of "app", the default "postgres" becomes "app"; keys not named in the
// options stay.
void AddFDWOptions(ConnParams& params, const users::ClusterData& data) {
  for (const auto& [key, value] : data.Spec.FDWOptions) params[key] = value;
}

}  // namespace vvz::cluster
