#pragma once
// The rebalance service: the one component that moves data of the sharding
// extension between replication groups. Four entry points plan tasks (see
// planner.h) and run them on a pool of workers, one partition move job per
// task (job.h); RebalanceCleanup removes what interrupted jobs left on every
// group, and every entry point runs it before its tasks.
//
//   auto svc = rebalance::NewService(rebalance::StoreCluster(store), builder, {rebalance::WithLogger(log)});
//   if (!svc) return svc.error();
//   auto err = (*svc)->EvenRebalance(ctx, /*lock=*/true);

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/cluster/rebalance/job.h"
#include "internal/cluster/rebalance/planner.h"
#include "internal/cluster/rebalance/task.h"
#include "internal/cluster/store.h"
#include "internal/core/channel.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/records.h"
#include "internal/logger/logger.h"
#include "internal/pg/broadcast/builder.h"
#include "internal/pg/connect/connect.h"
#include "internal/pg/lock/lock.h"

namespace vvz::cluster::rebalance {

using entities::cluster::ExtensionDictionary;

inline const core::Error ErrInvalidClusterStore = core::Sentinel("invalid cluster store");
inline const core::Error ErrInvalidBroadcasterBuilder = core::Sentinel("invalid broadcaster builder");
inline const core::Error ErrTooLowSettings = core::Sentinel(
    "one of the 'max_replication_slots', 'max_logical_replication_workers', 'max_worker_processes', "
    "'max_wal_senders' parameters is too low to successfully perform rebalance");
inline const core::Error ErrLastGroupWithSharded =
    core::Sentinel("failed to remove the last replication group with existing sharded tables");
inline const core::Error ErrLastGroupWithGlobal =
    core::Sentinel("failed to remove the last replication group with existing global tables");

// The store as the service needs it.
class Cluster {
 public:
  virtual ~Cluster() = default;
  virtual core::Result<std::map<int, std::string>> GetConnstrs(const core::Context& ctx) = 0;
  virtual core::Result<ExtensionDictionary> GetExtensionDictionary(const core::Context& ctx) = 0;
  virtual core::Result<PartMoveSet> GetPartMoveTables(const core::Context& ctx) = 0;
  virtual core::Result<Groups> GetRepGroups(const core::Context& ctx) = 0;
};
using ClusterPtr = std::shared_ptr<Cluster>;

// The cluster store, its catalogue read from the first group.
ClusterPtr StoreCluster(ClusterStorePtr store);

class Service;
using Option = std::function<core::Error(Service&)>;
// A null logger keeps the silent one.
Option WithLogger(logger::LoggerPtr log);

class Service {
 public:
  // Spreads every sharded table evenly over the ready groups, colocated
  // tables first put back beside their parents.
  core::Error EvenRebalance(const core::Context& ctx, bool lock);
  // Empties the listed groups into the remaining ready groups.
  core::Error MoveDataFromRGs(const core::Context& ctx, const std::vector<int>& rgids, bool lock);
  // One partition, and the same partition of its colocated tables. The
  // destination must be a ready group.
  core::Error MovePartition(const core::Context& ctx, const std::string& schema, const std::string& table, int pnum,
                            int src, int dst);
  // The global tables into a joining group; the caller holds the lock.
  core::Error CopyGlobalTables(const core::Context& ctx, int rgid, const std::vector<GlobalTable>& tables);
  core::Error RebalanceCleanup(const core::Context& ctx);

  // How long the cleanup waits for a replication group to have a primary
  // (default 60 s).
  Service& WithPrimaryWait(core::Duration d) {
    primaryWait_ = d;
    return *this;
  }

  // For tests: a function that sets up every job before it runs.
  Service& WithJobSetup(std::function<void(Job&)> setup) {
    jobSetup_ = std::move(setup);
    return *this;
  }

 private:
  friend core::Result<std::shared_ptr<Service>> NewService(ClusterPtr, pg::broadcast::BuilderPtr,
                                                           const std::vector<Option>&);
  friend Option WithLogger(logger::LoggerPtr log);
  Service() = default;

  core::Error rebalance(const core::Context& ctx, Tasks tasks);
  core::Result<int> guessParallelism(const core::Context& ctx, const std::string& connstr);
  core::Error workerRebalance(const core::Context& ctx, logger::LoggerPtr log, int workerID,
                              core::Channel<Task> tasks);
  void analyze(const core::Context& ctx, const std::set<std::string>& tables, const std::set<int>& sources,
               const std::set<int>& destinations, int workers);
  void analyzeTable(const core::Context& ctx, const std::string& connstr, int rgid, const std::string& table);
  core::Result<PartMoveSet> partMoved(const core::Context& ctx);
  core::Result<Groups> repGroups(const core::Context& ctx);
  core::Result<ExtensionDictionary> storedTables(const core::Context& ctx, const char* what);
  core::Result<pg::lock::LockPtr> takeLock(const core::Context& ctx);
  core::Error cleanupOnce(const core::Context& ctx);

  ClusterPtr cluster_;
  pg::broadcast::BuilderPtr bcBuilder_;
  pg::connect::ConnectorPtr connector_;
  logger::LoggerPtr log_;
  std::function<void(Job&)> jobSetup_;
  core::Duration primaryWait_ = std::chrono::seconds(60);
};
using ServicePtr = std::shared_ptr<Service>;

// Fails with ErrInvalidClusterStore or ErrInvalidBroadcasterBuilder, or
// with the first failing option's error.
core::Result<ServicePtr> NewService(ClusterPtr cluster, pg::broadcast::BuilderPtr builder,
                                    const std::vector<Option>& options = {});

}  // namespace vvz::cluster::rebalance
