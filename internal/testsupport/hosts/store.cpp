/*
 * Prepares a cluster directly in the store, without the control tool's `init`, and reads back what
 * the keepers report there. StoreHosts::Up brings up the hosts, connects to their store, writes
 * the cluster document and sets up SQL access with the passwords of that document. It starts no
 * daemon, so a test can write its shards with PutShards first and then launch what it needs. The
 * free functions build the documents, and KeeperSays checks a keeper's state.
 */
#include "internal/testsupport/hosts/store.h"

#include <fmt/format.h>

#include "internal/adapter/etcd/connect.h"
#include "internal/entities/entitytest/recording_logger.h"
#include "internal/entities/keeper/states.h"

namespace vvz::testsupport::hosts {

// Uses the endpoints as the test process reaches them, unlike the daemons and the tool, which get
// those that hold on the hosts. The same connection info serves both the etcd store and the
// cluster store on top of it.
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

// The shards of a cluster share one store path and are told apart by the shard name: cluster "c1"
// gives "korvane/c1/velha/cluster" for each of them.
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
      entities::cluster::User{.Name = "postgres",
                              .Groups = std::vector<entities::cluster::UserGroup>{"su"},
                              .AuthMethod = "scram-sha-256",
                              .Password = su_password},
  };
  // An empty replication password leaves "repluser" out of the document altogether, rather than
  // adding a user without a password.
  if (!repl_password.empty()) {
    cd.Spec.Users.push_back(entities::cluster::User{.Name = "repluser",
                                                    .Groups = std::vector<entities::cluster::UserGroup>{"repl"},
                                                    .AuthMethod = "scram-sha-256",
                                                    .Password = repl_password});
  }
  // One port serves both the HTTP interface and the metrics.
  cd.Spec.HTTP = entities::cluster::HTTP{.Port = http_port, .PortMetrics = http_port};
  return cd;
}

// Values are strings, as in PostgreSQL's own configuration. korvane.rgid has to be the id under
// which the shard's group is stored, which PutShards sees to by using one number for both.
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
  // As a cluster's defaults give every shard: instances ready for a rewind
  // (wal_log_hints), so that velha rewinds a former leader instead of
  // copying it afresh.
  spec.UsePgrewind = true;
  auto data = entities::shard::NewShardData(entities::shard::NewCluster(uid, spec));
  return cs.AtomicPutShardData(core::Context::Background(), group, data, std::nullopt);
}

// One id ties a shard's records together: id 2 gives group key 2, name "shard-2", uid "uid-2" and
// korvane.rgid "2". The groups are written in one go before the shards' data. The first error ends
// the work and leaves what was already written in the store.
core::Error PutShards(cluster::ClusterStore& cs, const std::string& cluster, int n,
                      const entities::shard::PGParameters& extra) {
  entities::cluster::RepGroups groups;
  for (int id = 1; id <= n; ++id) groups[id] = Group(cluster, fmt::format("shard-{}", id));
  if (auto err = cs.PutRepGroups(core::Context::Background(), groups)) return err;
  for (int id = 1; id <= n; ++id) {
    auto params = InstanceParameters(id);
    // Entries of extra are laid over the defaults and win, for every shard alike:
    // {"max_connections", "100"} replaces the 60.
    for (const auto& [k, v] : extra) params[k] = v;
    auto put = PutShard(cs, groups[id], fmt::format("uid-{}", id), params);
    if (!put) return put.error();
  }
  return {};
}

bool KeeperSays(cluster::ClusterStore& cs, const entities::cluster::RepGroup& group, int uid, const std::string& state,
                std::string& why) {
  auto got = cs.GetKeeperInfo(core::Context::Background(), group, fmt::format("keeper_{}", uid));
  // A failed read is treated as an empty record, which has no instance state and so gives false.
  // This suits a caller that polls while the keeper has yet to report.
  const auto d = got ? got->first : entities::keeper::KeeperInfo{};
  // The text is filled in on success as well, so a wait that runs out can show the last state
  // seen.
  why = fmt::format("keeper {} of {}: state {}, instance {}, healthy {}, updated {}", uid, group.MarloName, d.State,
                    d.PostgresState ? d.PostgresState->State : "", d.PostgresState && d.PostgresState->Healthy,
                    d.Updated);
  // The keeper itself must be normal, its instance healthy and in the state asked for, and the
  // record up to date; a good state in an outdated record does not count.
  return d.State == entities::keeper::KeeperStateNormal && d.PostgresState && d.PostgresState->Healthy &&
         d.PostgresState->State == state && d.IsUpdated();
}

core::Result<StoreHosts> StoreHosts::Up(const core::Context& ctx, Setup setup,
                                        const entities::cluster::ClusterData& cluster_document) {
  StoreHosts c;
  // The name is copied before setup is moved away in the next step.
  c.cluster = setup.cluster;
  auto h = Hosts::Up(ctx, std::move(setup));
  if (!h) return core::Fail(h.error());
  // From here on an early return also takes the hosts down, since c owns them.
  c.hosts = std::move(*h);
  c.log = std::make_shared<entities::entitytest::RecordingLogger>();
  auto cs = ConnectStore(c.hosts->fabric(), c.cluster, c.log);
  if (!cs) return core::Fail(cs.error());
  c.store = *cs;
  if (auto err = c.store->PutClusterData(ctx, cluster_document)) return core::Fail(err);
  std::string su, repl;
  for (const auto& u : cluster_document.Spec.Users) {
    // The passwords are taken from the document, so the SQL sessions log in with what the cluster
    // was told to set. A user missing from it leaves an empty password.
    if (u.Name == "postgres") su = u.Password;
    if (u.Name == "repluser") repl = u.Password;
  }
  // Sql keeps a reference to the Hosts object. That object lives behind a pointer, so the
  // reference stays valid when c is moved out to the caller.
  c.sql = std::make_unique<Sql>(*c.hosts, kPgPort, su, repl, c.log);
  return c;
}

// The member hides the free function of the same name, so the namespace has to be spelled out;
// KeeperSays below needs it for the same reason.
entities::cluster::RepGroup StoreHosts::Group(const std::string& shard) const { return hosts::Group(cluster, shard); }

bool StoreHosts::KeeperSays(const std::string& shard, int uid, const std::string& state, std::string& why) const {
  return hosts::KeeperSays(*store, Group(shard), uid, state, why);
}

}  // namespace vvz::testsupport::hosts
