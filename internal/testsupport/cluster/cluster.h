#pragma once
// A test cluster: one etcd and K replication groups, each one PostgreSQL 15
// instance with the korvane, blockwatch and velha extensions, described in
// the store as the control tool expects to find a running cluster, with
// each group's keeper status kept fresh until the cluster is stopped.
//
//   auto c = cluster::Start(cluster::NewOptions().WithGroups(2));
//   if (!c) FAIL() << c.error().Text();
//   (*c)->StoreEndpoints();      // {"http://127.0.0.1:<port>"}
//   (*c)->Name();                // the cluster name under korvane/
//   (*c)->Group(1).server->Psql("select 1");
//
// Group n is "shard-n" on host 127.0.0.(n+1) (loopback addresses stand for
// separate hosts), keeper keeper_1, primary in state LEADER_RW. Users:
// "postgres" (superuser) and "repluser" (replication), both with random
// passwords, scram-sha-256 over TCP.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/duration.h"
#include "internal/core/error.h"
#include "internal/testsupport/cluster/documents.h"
#include "internal/testsupport/postgres/postgres.h"

namespace vvz::testsupport::cluster {

struct Options {
  int groups = 2;
  std::string name = "test";
  // Extra postgresql.conf lines for every group.
  std::vector<std::pair<std::string, std::string>> settings;
  // How often the keeper status documents are stamped anew; readers take
  // a document older than 15 s for a dead keeper.
  core::Duration restamp_every = std::chrono::seconds(3);
  // How many groups (the first ones) the layout, the group list and the
  // shard documents describe; 0 means all. The others run and have their
  // keeper status stamped, as the new groups of a node addition do once
  // their daemons started them.
  int listed = 0;

  Options& WithGroups(int n) { groups = n; return *this; }
  Options& WithName(std::string n) { name = std::move(n); return *this; }
  Options& WithSetting(std::string key, std::string value) {
    settings.emplace_back(std::move(key), std::move(value));
    return *this;
  }
  Options& WithRestampEvery(core::Duration d) { restamp_every = d; return *this; }
  Options& WithListedGroups(int n) { listed = n; return *this; }
};

// Two groups, cluster name "test".
Options NewOptions();

struct Group {
  int id = 0;
  std::string name;  // "shard-<id>"
  std::string host;  // "127.0.0.<id+1>"
  int port = 0;
  postgres::Server* server = nullptr;
};

class Cluster {
 public:
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  const std::string& Name() const { return opts_.name; }
  const std::string& ClusterUUID() const { return cluster_uuid_; }
  const std::string& ConfigUUID() const { return config_uuid_; }
  std::vector<std::string> StoreEndpoints() const;
  // Key prefix of the cluster (korvane/<name>) and of its groups' documents.
  std::string Prefix() const;
  std::string GroupsPrefix() const;

  const std::vector<Group>& Groups() const { return groups_; }
  // The group with that id (1-based).
  const Group& GroupByID(int id) const;

  const std::string& Superuser() const;
  const std::string& SuperuserPassword() const;
  const std::string& ReplUser() const { return repl_user_; }
  const std::string& ReplPassword() const { return repl_password_; }

  // Changes what a group's keeper reports from the next stamp on (which is
  // written at once).
  core::Error SetKeeperStatus(int group_id, const KeeperStatus& status);
  // Stops stamping: the keeper status documents go stale 15 s later.
  void StopRestamping();
  // The last failure of a background stamp, if any.
  core::Error RestampError() const;

  // Stops stamping, every server and the store; later calls do nothing.
  void Stop();

  // The groups' postmaster process ids, and the directories of every
  // server the cluster started (data directories and the store's).
  std::vector<long> PostmasterPIDs() const;
  std::vector<std::string> Directories() const;

 private:
  friend core::Result<std::unique_ptr<Cluster>> Start(const Options& opts);
  struct State;
  explicit Cluster(Options opts);
  core::Error Launch();
  core::Error PrepareGroup(size_t i);
  core::Error WriteDocuments();
  core::Error StampKeepers();
  void RestampLoop();

  Options opts_;
  std::string cluster_uuid_, config_uuid_;
  std::string repl_user_ = "repluser", repl_password_;
  std::vector<Group> groups_;
  std::unique_ptr<State> state_;
};

// Starts the store and the groups (in parallel), prepares each group,
// writes the documents and begins stamping. On failure everything started
// is stopped again. Call it from a thread that outlives the cluster (the
// test's own): the store's process ends with the thread that started it.
core::Result<std::unique_ptr<Cluster>> Start(const Options& opts = NewOptions());

}  // namespace vvz::testsupport::cluster
