#pragma once
// Three replication groups of the test cluster joined into one korvane
// database the way node addition joins them: each join holds the extension
// lock and maintenance mode on every group in open transactions while the
// new group attaches itself on a connection of its own, and commits them by
// two-phase commit. Each test process gets a fresh cluster.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/pg/connstr.h"
#include "internal/pg/params/store.h"
#include "internal/testsupport/cluster/cluster.h"
#include "platform/tests/pq_session.h"

namespace vvz::cluster {
class ClusterStore;
}

namespace vvz::platformtest {

class KorvaneClusterTest : public ::testing::Test {
 public:
  static constexpr int kGroups = 3;
  // What each group's primary reports as its lumo port.
  static constexpr int kLumoPort = 8000;
  static constexpr const char* kLockKey = "'korvane.repgroups'::regclass::bigint";

  static void SetUpTestSuite();
  // A cluster of another number of groups than kGroups.
  static void SetUpCluster(int groups);
  static int Groups() { return groups_; }
  static void TearDownTestSuite();
  void SetUp() override;

  static const testsupport::cluster::Group& Group(int id) { return cluster_->GroupByID(id); }
  // A session with lock_timeout 5 s, so that nothing waits unseen.
  static std::unique_ptr<Session> Connect(int id);
  // The value of a one-value query; a failure fails the test and gives "<error>".
  static std::string Value(int id, const std::string& sql);
  static std::vector<Row> Rows(int id, const std::string& sql);
  static void Exec(int id, const std::string& sql);
  // The same value on every group.
  static std::string SameEverywhere(const std::string& sql);
  // The cluster store of the test cluster's etcd, over a logger of its own.
  static core::Result<std::shared_ptr<cluster::ClusterStore>> OpenClusterStore();

  // The connection parameters of a group's primary for the admin user.
  static pg::ConnParams GroupParams(int id);
  // The option literals the control tool hands to attach_node_to_cluster.
  static std::string ServerOptions(int id, const std::string& relations = "");
  static std::string MappingOptions();
  static std::string AttachCall(int id, const std::vector<int>& others);
  // The OPTIONS clause the control tool compares and sets on servers.
  static std::string ServerOptionsClause(int id, const std::string& relations = "");

  static inline std::unique_ptr<testsupport::cluster::Cluster> cluster_;
  static inline std::shared_ptr<pg::params::ParamStore> provider_;
  static inline std::string setup_error_;
  static inline int groups_ = kGroups;

 private:
  static core::Error JoinAll();
  static core::Error Join(int id);
};

// Polls check until it answers true, at most for limit.
bool Eventually(const std::function<bool()>& check, std::chrono::seconds limit = std::chrono::seconds(60));

// Where group id thinks the partitions of a sharded table lie, as an array
// of group ids by partition number.
std::string Layout(int id, const std::string& table);

}  // namespace vvz::platformtest
