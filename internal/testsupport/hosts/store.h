#pragma once
// The store documents the tests on simulated hosts write and read from the
// test process: a client of the fabric's etcd, the documents a cluster's
// creation leaves, layout entries, and the keepers' status documents.

#include <memory>
#include <string>

#include "internal/cluster/store.h"
#include "internal/logger/logger.h"
#include "internal/testsupport/fabric/fabric.h"
#include "internal/testsupport/hosts/hosts.h"
#include "internal/testsupport/hosts/sql.h"

namespace vvz::testsupport::hosts {

// The ports of the tests' instances (PostgreSQL, the pooler, velha) and of
// the daemons' HTTP API.
constexpr int kPgPort = 5432;
constexpr int kLumoPort = 6432;
constexpr int kVelhaPort = 7432;
constexpr int kHTTPPort = 15432;

// A client of the cluster's store from the test process (through the
// fabric's loopback relays).
core::Result<cluster::ClusterStorePtr> ConnectStore(const fabric::Fabric& f, const std::string& cluster,
                                                    logger::LoggerPtr log);

// The group document of a ready shard of the cluster.
entities::cluster::RepGroup Group(const std::string& cluster, const std::string& shard);

// A layout entry of instance uid of the shard, with its first role.
entities::cluster::KeeperInfo Entry(const std::string& shard, int uid, const char* role, int pg_port = kPgPort,
                                    int lumo_port = kLumoPort, int velha_port = kVelhaPort);

// The cluster document of a creation: the superuser "postgres" and, with a
// password, the replication user "repluser" (both scram-sha-256), and the
// daemons' HTTP port.
entities::cluster::ClusterData ClusterDocument(const std::string& su_password, const std::string& repl_password,
                                               int http_port = kHTTPPort);

// The parameters every test instance runs with: small shared buffers,
// both extensions preloaded, 60 connections, the group's id.
entities::shard::PGParameters InstanceParameters(int rgid);

// Writes the shard document of a new cluster of the group with these
// parameters, no pg_hba lines, 0 to 1 synchronous standbys and a minute to
// get ready.
core::Result<entities::store::KVPair> PutShard(cluster::ClusterStore& cs, const entities::cluster::RepGroup& group,
                                               const std::string& uid, entities::shard::PGParameters params);

// The groups "shard-1" to "shard-<n>" of the cluster and their shard
// documents (clusters "uid-1" to "uid-<n>" whose instances run with the
// instance parameters and the extra ones), as a creation leaves them.
core::Error PutShards(cluster::ClusterStore& cs, const std::string& cluster, int n,
                      const entities::shard::PGParameters& extra = {});

// The status document of keeper uid of the group says normal, a healthy
// instance in the given state, and is fresh; why tells what it says.
bool KeeperSays(cluster::ClusterStore& cs, const entities::cluster::RepGroup& group, int uid, const std::string& state,
                std::string& why);

// Hosts of a cluster whose documents the test writes into the store
// itself: the fabric (no daemon runs yet), a client of its store and
// sessions to its instances as the users of its cluster document.
struct StoreHosts {
  // Brings the hosts up, connects to the store and writes the cluster
  // document.
  static core::Result<StoreHosts> Up(const core::Context& ctx, Setup setup,
                                     const entities::cluster::ClusterData& cluster_document);

  // The group document of the shard, and what the status document of its
  // keeper uid says (see KeeperSays above).
  entities::cluster::RepGroup Group(const std::string& shard) const;
  bool KeeperSays(const std::string& shard, int uid, const std::string& state, std::string& why) const;

  std::string cluster;
  std::unique_ptr<Hosts> hosts;
  logger::LoggerPtr log;  // keeps every entry
  cluster::ClusterStorePtr store;
  std::unique_ptr<Sql> sql;
};

}  // namespace vvz::testsupport::hosts
