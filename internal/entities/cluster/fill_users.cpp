/*
 * Moves the separate superuser and replication settings of a cluster specification into its list
 * of users. It works on a copy of that list, settling the superuser first because the replication
 * role may fall to the same user, then the velha user, which borrows the replication user's
 * credentials. The separate fields are emptied as each role is settled, and the list is stored
 * back at the end.
 */
#include <string>

#include "internal/entities/cluster/spec.h"

namespace vvz::entities::cluster {

void FillUsersIfNotExists(ClusterSpec* spec, const AuthMethod& default_method) {
  // A null specification is left alone.
  if (spec) spec->FillUsersIfNotExists(default_method);
}

void ClusterSpec::FillUsersIfNotExists(const AuthMethod& default_method) {
  std::vector<User> users = Users;

  if (PgSuUsername.empty()) PgSuUsername = DefaultSuUsername;
  User su;
  if (auto found = GetUserByGroup(users, UserGroupSU)) {
    // A user already in the group wins, and the separate PgSu values are then dropped by the
    // clearing below.
    su = *found;
  } else {
    users.push_back(User{
        .Name = PgSuUsername,
        .Groups = std::vector<UserGroup>{UserGroupSU},
        .AuthMethod = PgSuAuthMethod,
        .Password = PgSuPassword,
        .SSLCert = PgSuSSLCert,
        .SSLKey = PgSuSSLKey,
    });
    su = *GetUser(users, PgSuUsername);
  }
  if (su.AuthMethod.empty()) {
    su.AuthMethod = default_method;
    users = SaveUser(std::move(users), su);
  }
  PgSuAuthMethod.clear();
  PgSuPassword.clear();
  PgSuUsername.clear();
  PgSuSSLKey.clear();
  PgSuSSLCert.clear();

  if (PgReplUsername.empty()) PgReplUsername = DefaultReplUsername;
  User repl;
  if (auto found = GetUserByGroup(users, UserGroupRepl)) {
    repl = *found;
  } else if (PgReplUsername == su.Name) {
    // One user may hold both roles: with both names "postgres", that entry gains the replication
    // group and keeps its superuser password and certificate.
    if (!su.IsRepl()) {
      if (!su.Groups) su.Groups.emplace();
      su.Groups->push_back(UserGroupRepl);
    }
    users = SaveUser(std::move(users), su);
    repl = su;
  } else {
    repl = User{
        .Name = PgReplUsername,
        .Groups = std::vector<UserGroup>{UserGroupRepl},
        .AuthMethod = PgReplAuthMethod,
        .Password = PgReplPassword,
        .SSLCert = PgReplSSLCert,
        .SSLKey = PgReplSSLKey,
    };
    users = SaveUser(std::move(users), repl);
  }
  if (repl.AuthMethod.empty()) {
    repl.AuthMethod = default_method;
    users = SaveUser(std::move(users), repl);
  }
  PgReplAuthMethod.clear();
  PgReplPassword.clear();
  PgReplUsername.clear();
  PgReplSSLKey.clear();
  PgReplSSLCert.clear();

  // Looked up by name, so an existing entry keeps its own credentials.
  if (!GetUser(users, VelhaReplicationUser)) {
    User velha;
    velha.Name = VelhaReplicationUser;
    velha.Groups = std::vector<UserGroup>{UserGroupRepl};
    velha.AuthMethod = repl.AuthMethod;
    velha.Password = repl.Password;
    // A replication user that logs in by certificate alone hands its
    // certificate on: without it the velha user could not log in at all.
    if (repl.Password.empty() && !repl.SSLCert.empty()) {
      velha.SSLCert = repl.SSLCert;
      velha.SSLKey = repl.SSLKey;
    }
    users.push_back(std::move(velha));
  }
  Users = std::move(users);
}

}  // namespace vvz::entities::cluster
