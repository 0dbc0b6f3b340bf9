/*
 * Builds connection parameters from the configured users, addresses and certificate settings. The
 * local sets share one helper and differ in user group and database, while the set for another
 * node takes its host and port from the caller. In both, a client certificate on the user decides
 * the credentials: with one, the TLS files are set and no password is sent; without one, the
 * password is added where it applies.
 */
#include "internal/keeper/conn_sets.h"

namespace vvz::keeper {
namespace {

using entities::cluster::User;

// The configuration check guarantees a superuser and a replication user;
// without one the set names no user and the connection fails on its own.
User UserOf(const std::vector<User>& users, const entities::cluster::UserGroup& group) {
  auto u = entities::cluster::GetUserByGroup(users, group);
  return u ? *u : User{};
}

void AddPassword(ConnParams& p, const User& u) {
  // A user with method trust gets no password even if one is configured, and an empty one is never
  // set.
  if (u.AuthMethod != entities::cluster::AuthMethodTrust && !u.Password.empty()) p.Set("password", u.Password);
}

}  // namespace

ConnParams ConnSets::local(const entities::cluster::UserGroup& group, const std::string& dbname) const {
  const User u = UserOf(cfg_.Users, group);
  ConnParams p{{"dbname", dbname}, {"user", u.Name}, {"port", cfg_.PgPort}};
  if (!u.SSLCert.empty()) {
    // PostgreSQL doesn't use TLS over Unix sockets, so a certificate needs the network address
    // even for the local instance.
    p.Set("host", cfg_.Address);
    p.Set("sslcert", u.SSLCert);
    p.Set("sslrootcert", cfg_.PgSSLRootCert);
    p.Set("sslkey", u.SSLKey);
    p.Set("sslmode", cfg_.PgSSLMode);
  } else {
    // The directory of the instance's Unix socket.
    p.Set("host", "/tmp");
    AddPassword(p, u);
  }
  return p;
}

ConnParams ConnSets::GetLocalSUConnParams() const { return local(entities::cluster::UserGroupSU, "postgres"); }
ConnParams ConnSets::GetLocalConnParams() const { return local(entities::cluster::UserGroupAdmin, "postgres"); }
ConnParams ConnSets::GetLocalVelhaSuConnParams() const { return local(entities::cluster::UserGroupSU, "velha_db"); }
ConnParams ConnSets::GetLocalVelhaConnParams() const { return local(entities::cluster::UserGroupRepl, "velha_db"); }

ConnParams ConnSets::GetVelhaConnParams(const std::string& host, const std::string& port) const {
  const User u = UserOf(cfg_.Users, entities::cluster::UserGroupRepl);
  ConnParams p{{"application_name", "korvane_management"},
               {"dbname", "velha_db"},
               {"user", u.Name},
               {"host", host},
               {"port", port}};
  if (!u.SSLCert.empty()) {
    p.Set("sslcert", u.SSLCert);
    p.Set("sslrootcert", cfg_.PgSSLRootCert);
    p.Set("sslkey", u.SSLKey);
    p.Set("sslmode", cfg_.PgSSLMode);
  } else {
    // With prefer, libpq tries TLS first and falls back to an unencrypted connection if the server
    // has none.
    p.Set("sslmode", "prefer");
    AddPassword(p, u);
  }
  return p;
}

}  // namespace vvz::keeper
