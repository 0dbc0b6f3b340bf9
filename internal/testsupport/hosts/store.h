#pragma once
// The store documents the tests on simulated hosts write and read from the
// test process: a client of the fabric's etcd, the documents a cluster's
// creation leaves, layout entries, and the keepers' status documents.

#include <string>

#include "internal/cluster/store.h"
#include "internal/logger/logger.h"
#include "internal/testsupport/fabric/fabric.h"

namespace vvz::testsupport::hosts {

// A client of the cluster's store from the test process (through the
// fabric's loopback relays).
core::Result<cluster::ClusterStorePtr> ConnectStore(const fabric::Fabric& f, const std::string& cluster,
                                                   logger::LoggerPtr log);

// The group document of a ready shard of the cluster.
entities::cluster::RepGroup Group(const std::string& cluster, const std::string& shard);

// A layout entry of instance uid of the shard, with its first role.
entities::cluster::KeeperInfo Entry(const std::string& shard, int uid, const char* role, int pg_port = 5432,
                                    int lumo_port = 6432, int velha_port = 7432);

// The cluster document of a creation: the superuser "postgres" and, with a
// password, the replication user "repluser" (both scram-sha-256), and the
// daemons' HTTP port.
entities::cluster::ClusterData ClusterDocument(const std::string& su_password, const std::string& repl_password,
                                               int http_port);

// The parameters every test instance runs with: small shared buffers,
// both extensions preloaded, 60 connections, the group's id.
entities::shard::PGParameters InstanceParameters(int rgid);

// Writes the shard document of a new cluster of the group with these
// parameters, no pg_hba lines, 0 to 1 synchronous standbys and a minute to
// get ready.
core::Result<entities::store::KVPair> PutShard(cluster::ClusterStore& cs, const entities::cluster::RepGroup& group,
                                               const std::string& uid, entities::shard::PGParameters params);

// The status document of keeper uid of the group says normal, a healthy
// instance in the given state, and is fresh; why tells what it says.
bool KeeperSays(cluster::ClusterStore& cs, const entities::cluster::RepGroup& group, int uid,
                const std::string& state, std::string& why);

}  // namespace vvz::testsupport::hosts
