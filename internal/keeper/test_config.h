#pragma once
// The configuration the keeper's server tests give keeper_<id>: a member of
// group `rg` of cluster `cluster` on loopback, with the superuser and the
// replication user. Tests change what their case needs.

#include <fmt/format.h>

#include <string>

#include "internal/cluster/store.h"
#include "internal/keeper/config.h"

namespace vvz::keeper {

inline Config TestConfig(const std::string& cluster, const RepGroup& rg, int64_t id, const std::string& data_dir,
                         const std::string& role, const std::string& su_password = "su-secret") {
  using entities::cluster::User;
  using entities::cluster::UserGroup;
  Config c;
  c.StorePrefix = rg.StorePrefix;
  c.RepGroup = rg.MarloName;
  c.ID = id;
  c.UID = fmt::format("keeper_{}", id);
  c.Name = fmt::format("keeper-{}-{}", cluster, id);
  c.NQuorum = 2;
  c.MinNodes = 1;
  c.DataDir = data_dir;
  c.PgListenAddress = "127.0.0.1";
  c.PgAdvertiseAddress = "127.0.0.1";
  c.VelhaPort = "25432";
  c.Address = "127.0.0.1";
  c.ClusterName = cluster;
  c.InitialRole = role;
  c.Users = {User{.Name = "postgres", .Groups = std::vector<UserGroup>{"su"}, .AuthMethod = "scram-sha-256",
                  .Password = su_password},
             User{.Name = "velha_replication_user", .Groups = std::vector<UserGroup>{"repl"},
                  .AuthMethod = "scram-sha-256", .Password = "velha-secret"}};
  return c;
}

}  // namespace vvz::keeper
