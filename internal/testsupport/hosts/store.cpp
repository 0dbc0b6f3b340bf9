#include "internal/testsupport/hosts/store.h"

#include <fmt/format.h>

#include "internal/adapter/etcd/connect.h"
#include "internal/entities/keeper/states.h"

namespace vvz::testsupport::hosts {

core::Result<cluster::ClusterStorePtr> ConnectStore(const fabric::Fabric& f, const std::string& cluster,
                                                   logger::LoggerPtr log) {
  entities::store::ClusterStoreConnInfo info;
  info.ClusterName = cluster;
  info.StoreConnInfo.Endpoints = f.LocalEtcdEndpoints();
  info.StoreTimeout = core::Second * 5;
  info.Retries = 2;
  auto store = adapter::etcd::NewStoreFromConnInfo(core::Context::Background(), info, log);
  if (!store) return core::Fail(store.error());
  return cluster::NewClusterStore(info, log, *store);
}

entities::cluster::RepGroup Group(const std::string& cluster, const std::string& shard) {
  return {entities::cluster::RepGroupStatusReady, shard, fmt::format("korvane/{}/velha/cluster", cluster)};
}

entities::cluster::KeeperInfo Entry(const std::string& shard, int uid, const char* role, int pg_port, int lumo_port,
                                    int velha_port) {
  entities::cluster::KeeperInfo k;
  k.Id = {shard, uid};
  k.PgPort = pg_port;
  k.LumoPort = lumo_port;
  k.VelhaPort = velha_port;
  k.InitialRole = entities::cluster::InstantRole(role);
  return k;
}

entities::cluster::ClusterData ClusterDocument(const std::string& su_password, const std::string& repl_password,
                                               int http_port) {
  entities::cluster::ClusterData cd;
  cd.FormatVersion = 1;
  cd.Spec.Users = {
      entities::cluster::User{.Name = "postgres", .Groups = std::vector<entities::cluster::UserGroup>{"su"},
                              .AuthMethod = "scram-sha-256", .Password = su_password},
  };
  if (!repl_password.empty()) {
    cd.Spec.Users.push_back(entities::cluster::User{.Name = "repluser",
                                                    .Groups = std::vector<entities::cluster::UserGroup>{"repl"},
                                                    .AuthMethod = "scram-sha-256", .Password = repl_password});
  }
  cd.Spec.HTTP = entities::cluster::HTTP{.Port = http_port, .PortMetrics = http_port};
  return cd;
}

entities::shard::PGParameters InstanceParameters(int rgid) {
  return {{"shared_buffers", "16MB"},
          {"shared_preload_libraries", "velha, korvane"},
          {"max_connections", "60"},
          {"korvane.rgid", std::to_string(rgid)}};
}

core::Result<entities::store::KVPair> PutShard(cluster::ClusterStore& cs, const entities::cluster::RepGroup& group,
                                               const std::string& uid, entities::shard::PGParameters params) {
  entities::shard::ShardSpec spec;
  spec.PGParameters = std::move(params);
  spec.PGHBA = std::vector<std::string>{};
  spec.MinSynchronousStandbys = 0;
  spec.MaxSynchronousStandbys = 1;
  spec.DBWaitReadyTimeout = core::Second * 60;
  auto data = entities::shard::NewShardData(entities::shard::NewCluster(uid, spec));
  return cs.AtomicPutShardData(core::Context::Background(), group, data, std::nullopt);
}

bool KeeperSays(cluster::ClusterStore& cs, const entities::cluster::RepGroup& group, int uid,
                const std::string& state, std::string& why) {
  auto got = cs.GetKeeperInfo(core::Context::Background(), group, fmt::format("keeper_{}", uid));
  const auto d = got ? got->first : entities::keeper::KeeperInfo{};
  why = fmt::format("keeper {} of {}: state {}, instance {}, healthy {}, updated {}", uid, group.MarloName, d.State,
                    d.PostgresState ? d.PostgresState->State : "", d.PostgresState && d.PostgresState->Healthy,
                    d.Updated);
  return d.State == entities::keeper::KeeperStateNormal && d.PostgresState && d.PostgresState->Healthy &&
         d.PostgresState->State == state && d.IsUpdated();
}

}  // namespace vvz::testsupport::hosts
