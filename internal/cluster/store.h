#pragma once
// ClusterStore: the access object to a cluster's metadata in the store.
// It knows the cluster's key space, reads documents afresh on every call
// (filling their defaults) and writes them back as JSON.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/adapter/etcd/store.h"
#include "internal/cluster/errors.h"
#include "internal/cluster/schema_dump.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/backup/backup_info.h"
#include "internal/entities/cluster/layout.h"
#include "internal/entities/cluster/records.h"
#include "internal/entities/cluster/repgroup.h"
#include "internal/entities/cluster/spec.h"
#include "internal/pg/connect/twophase.h"
#include "internal/entities/keeper/keeper_info.h"
#include "internal/entities/keeper/states.h"
#include "internal/entities/shard/shard_data.h"
#include "internal/entities/store/store.h"
#include "internal/json/json.h"
#include "internal/logger/logger.h"
#include "internal/pg/connect/connect.h"
#include "internal/pg/connstr.h"
#include "internal/waiting/waiting.h"

namespace vvz::cluster {

using adapter::etcd::Store;
using adapter::etcd::StorePtr;
using entities::store::KVPair;
using ClusterData = entities::cluster::ClusterData;
using TureenData = entities::cluster::TureenData;
using RepGroup = entities::cluster::RepGroup;
using RepGroups = entities::cluster::RepGroups;
using CommandResult = entities::cluster::CommandResult;
using ConfigHistory = entities::cluster::ConfigHistory;
using FullSpec = entities::cluster::FullSpec;
using ShardData = entities::shard::ShardData;
using ShardSpec = entities::shard::ShardSpec;
using ShardUpdateOpts = entities::shard::ShardUpdateOpts;
using KeeperInfo = entities::keeper::KeeperInfo;
using Endpoint = entities::keeper::Endpoint;
using Syncpoint = entities::cluster::Syncpoint;
using RepGroupRecoveryInfo = entities::backup::RepGroupRecoveryInfo;

// Most command-history entries kept.
inline constexpr size_t kCommandHistoryMax = 200;
// Lease of keeper status documents written by compare-and-swap: 24 days.
inline constexpr int64_t kKeeperInfoTTL = 2073600;

// The states the follower waits accept.
const std::set<entities::keeper::InstantState>& FollowerStates();

// A cluster name may hold letters, digits, ".", "_" and "-", and never "..".
core::Error ValidateClusterName(std::string_view name);

class ClusterStore {
 public:
  ClusterStore(StorePtr store, std::string clusterName,
               std::shared_ptr<const entities::store::StoreConnInfo> connInfo, logger::LoggerPtr log,
               pg::connect::ConnectorPtr connector);

  StorePtr GetStore() const { return store_; }
  const std::string& GetClusterName() const { return clusterName_; }
  logger::LoggerPtr GetLogger() const { return log_; }
  pg::connect::ConnectorPtr GetConnector() const { return connector_; }
  const entities::store::StoreConnInfo& StoreConnInfo() const { return *storeConnInfo_; }
  core::Error Close();

  // ---- key scheme ----
  std::string CalcClusterPrefix() const;
  template <typename... Parts>
  std::string CalcKeyName(const Parts&... parts) const {
    return join(CalcClusterPrefix() + "/data", {std::string_view(parts)...});
  }
  std::string ClusterDataStorePath() const;
  std::string TureenDataStorePath() const;
  std::string RepGroupsDataStorePath() const;
  std::string CalcTablePartMovePath() const;
  std::string CalcSpecParamsPath(std::string_view name) const;
  template <typename... Parts>
  std::string CalcMarloKey(const Parts&... parts) const {
    return join(CalcClusterPrefix() + "/velha/cluster", {std::string_view(parts)...});
  }
  std::string CalcRemoteLogsKey() const;
  std::string CommandHistoryPath() const;
  std::string ConfigHistoryPath() const;
  std::string SpecRevisionPath(std::string_view id) const;

  // ---- cluster-wide documents ----
  core::Result<std::optional<KVPair>> GetKeyFromStore(const core::Context& ctx, std::string_view key);
  core::Result<ClusterData> GetClusterData(const core::Context& ctx);
  core::Error PutClusterData(const core::Context& ctx, const ClusterData& data);
  core::Result<TureenData> GetTureenData(const core::Context& ctx);
  core::Error PutTureenData(const core::Context& ctx, const TureenData& data);
  core::Result<std::pair<TureenData, ClusterData>> GetTureenAndClusterData(const core::Context& ctx);
  core::Result<RepGroups> GetRepGroups(const core::Context& ctx);
  core::Result<RepGroup> GetRepGroup(const core::Context& ctx, std::string_view name);
  core::Error PutRepGroups(const core::Context& ctx, const RepGroups& groups);
  core::Result<std::map<std::string, bool>> GetPartMoveTables(const core::Context& ctx);
  core::Error PutPartMoveTables(const core::Context& ctx, const std::map<std::string, bool>& tables);
  core::Result<std::map<std::string, std::string>> GetSpecParams(const core::Context& ctx, std::string_view name);
  core::Error PutSpecParams(const core::Context& ctx, const std::map<std::string, std::string>& params,
                            std::string_view name);
  core::Result<bool> IsClusterStopped(const core::Context& ctx);
  core::Result<bool> HasStoppedInstances(const core::Context& ctx);
  core::Result<bool> HasNotStoppedInstances(const core::Context& ctx);
  core::Error CleanupMarloData(const core::Context& ctx);
  core::Error DeleteNodeLogs(const core::Context& ctx, std::string_view node);

  // ---- command history and configuration revisions ----
  core::Result<std::pair<std::vector<CommandResult>, KVPair>> GetCommandHistory(const core::Context& ctx);
  core::Error AddCommandResult(const core::Context& ctx, const CommandResult& entry);
  core::Result<ConfigHistory> GetConfigHistory(const core::Context& ctx);
  core::Error PutConfigHistory(const core::Context& ctx, const ConfigHistory& history);
  core::Result<FullSpec> GetSpecRevision(const core::Context& ctx, std::string_view id);
  core::Error PutSpecRevision(const core::Context& ctx, std::string_view id, const FullSpec& spec);
  core::Error DeleteSpecRevision(const core::Context& ctx, std::string_view id);

  // ---- shard documents and keeper status ----
  std::string ShardDataKey(const RepGroup& group) const;
  std::string KeeperInfoKey(const RepGroup& group, std::string_view keeper) const;
  std::string KeepersInfoPrefix(const RepGroup& group) const;

  core::Result<std::pair<ShardData, KVPair>> GetShardData(const core::Context& ctx, const RepGroup& group);
  core::Result<ShardSpec> GetShardSpec(const core::Context& ctx, const RepGroup& group);
  core::Error PutShardData(const core::Context& ctx, const RepGroup& group, const ShardData& data);
  core::Result<KVPair> AtomicPutShardData(const core::Context& ctx, const RepGroup& group, const ShardData& data,
                                          const std::optional<KVPair>& previous);
  core::Error DeleteShardData(const core::Context& ctx, const RepGroup& group);
  core::Error ShardInit(const core::Context& ctx, const RepGroup& group, const ShardSpec& spec);
  core::Error ShardUpdate(const core::Context& ctx, const ShardUpdateOpts& opts);
  core::Result<std::vector<KeeperInfo>> GetKeepersInfo(const core::Context& ctx, const RepGroup& group);
  core::Result<std::pair<KeeperInfo, KVPair>> GetKeeperInfo(const core::Context& ctx, const RepGroup& group,
                                                            std::string_view keeper);
  core::Error PutKeeperInfo(const core::Context& ctx, const RepGroup& group, std::string_view keeper,
                            KeeperInfo& info);
  core::Result<KVPair> AtomicPutKeeperInfo(const core::Context& ctx, const RepGroup& group, std::string_view keeper,
                                           KeeperInfo& info, const std::optional<KVPair>& previous);
  core::Error DeleteKeeperInfo(const core::Context& ctx, const RepGroup& group, std::string_view keeper);
  core::Result<Endpoint> GetMaster(const core::Context& ctx, const RepGroup& group);
  core::Result<std::vector<Endpoint>> GetSlaves(const core::Context& ctx, const RepGroup& group);

  // The clock the keeper-status freshness is judged by (tests).
  ClusterStore& WithClock(const core::Clock* clock) {
    clock_ = clock ? clock : &core::RealClock();
    return *this;
  }

 private:
  // Get and decode one document; an absent or empty key gives ErrNoData.
  template <class T>
  core::Error readDocument(const core::Context& ctx, std::string_view key, T& out) const {
    auto pair = store_->Get(ctx, key);
    if (!pair) return pair.error();
    if (!*pair || (*pair)->Value.empty()) return ErrNoData;
    return json::Decode((*pair)->Value, out);
  }
  static std::string join(std::string base, std::initializer_list<std::string_view> parts);

  StorePtr store_;
  std::string clusterName_;
  std::shared_ptr<const entities::store::StoreConnInfo> storeConnInfo_;
  logger::LoggerPtr log_;
  pg::connect::ConnectorPtr connector_;
  const core::Clock* clock_ = &core::RealClock();

 public:
  // ---------------------------------------------------------------------
  // Connections to replication groups
  //
  // Every call looks the group's primary (GetMaster) or live standbys
  // (GetSlaves) up afresh, so two calls may reach different instances
  // after a switchover. The cluster data is only read: its users are
  // completed on a private copy, so any number of threads may share one
  // ClusterData. User groups: "su", "admin" (falls back to su), "repl".
  // Parameter maps carry the cluster's foreign-server options (except the
  // standby maps) and "lumo_port"; connection strings carry only the ten
  // connection keywords.
  // ---------------------------------------------------------------------
  using ConnParams = pg::ConnParams;
  using ConnOptionList = std::vector<pg::connect::Option>;

  // Map of the group's primary and the primary's priority.
  core::Result<std::pair<ConnParams, int>> GetSuConnstrMap(const core::Context& ctx, const RepGroup& group,
                                                           const ClusterData& data);
  core::Result<std::pair<ConnParams, int>> GetConnstrMap(const core::Context& ctx, const RepGroup& group,
                                                         const ClusterData& data);
  // The repl user on the high-availability extension's database velha_db.
  core::Result<std::pair<ConnParams, int>> GetVelhaConnstrMap(const core::Context& ctx, const RepGroup& group,
                                                              const ClusterData& data);
  // One superuser map per live standby, in GetSlaves order.
  core::Result<std::vector<ConnParams>> GetSlavesConnStrMaps(const core::Context& ctx, const RepGroup& group,
                                                             const ClusterData& data);

  // Connection strings of the group's primary and the primary's priority.
  core::Result<std::pair<std::string, int>> GetSuConnstrWithPriority(const core::Context& ctx, const RepGroup& group,
                                                                     const ClusterData& data);
  core::Result<std::pair<std::string, int>> GetConnstrWithPriority(const core::Context& ctx, const RepGroup& group,
                                                                   const ClusterData& data);
  core::Result<std::pair<std::string, int>> GetConnstrDBNameWithPriority(const core::Context& ctx,
                                                                         const RepGroup& group,
                                                                         const ClusterData& data,
                                                                         std::string_view dbname);
  core::Result<std::pair<std::string, int>> GetConnstrVelhaWithPriority(const core::Context& ctx,
                                                                        const RepGroup& group,
                                                                        const ClusterData& data);
  core::Result<std::string> GetSuConnstr(const core::Context& ctx, const RepGroup& group, const ClusterData& data);
  core::Result<std::string> GetConnstr(const core::Context& ctx, const RepGroup& group, const ClusterData& data);
  core::Result<std::vector<std::string>> GetSlavesConnstrs(const core::Context& ctx, const RepGroup& group,
                                                           const ClusterData& data);
  // Group id to the string of its primary, for every group of the store.
  core::Result<std::map<int, std::string>> GetSuConnstrs(const core::Context& ctx);
  core::Result<std::map<int, std::string>> GetConnstrs(const core::Context& ctx);

  // The user's password and whether one is set (a certificate or "trust"
  // user has none).
  core::Result<std::pair<std::string, bool>> GetSuPassword(const core::Context& ctx, const RepGroup& group,
                                                           const ClusterData& data);
  core::Result<std::pair<std::string, bool>> GetPassword(const core::Context& ctx, const RepGroup& group,
                                                         const ClusterData& data);

  // Quiet connections (statements not logged) to the group's primary.
  core::Result<pg::connect::ConnectPtr> GetSuConnection(const core::Context& ctx, const RepGroup& group,
                                                        const ClusterData& data);
  // As the admin user; WithDBName picks the database. A user-group option
  // is accepted and changes nothing.
  core::Result<pg::connect::ConnectPtr> GetConnection(const core::Context& ctx, const RepGroup& group,
                                                      const ClusterData& data, const ConnOptionList& options = {});
  core::Result<pg::connect::ConnectPtr> GetVelhaConnection(const core::Context& ctx, const RepGroup& group,
                                                           const ClusterData& data);
  // A logged connection to the given instance, as the user of the
  // WithUserGroup option (default admin), on the WithDBName database.
  core::Result<pg::connect::ConnectPtr> Connect(const core::Context& ctx, const ClusterData& data,
                                                std::string_view host, int port, const ConnOptionList& options = {});
  // A quiet admin connection to the primary of one group of the store.
  core::Result<pg::connect::ConnectPtr> GetRandomConnection(const core::Context& ctx);

  // ---------------------------------------------------------------------
  // Coordinator transactions
  //
  // GetTwophaseGID opens the coordinator transaction on one group and gets
  // the global transaction identifier inside it; the caller prepares its
  // work under that identifier on every group and ends with CommitTx or
  // RollbackTx, then closes the coordinator transaction. Both finish the
  // groups under a fresh 10 s deadline of their own, so an ended caller
  // context does not leave transactions prepared. A null coordinator
  // transaction means there is none left (its process ended): only the
  // groups' prepared transactions are finished.
  // ---------------------------------------------------------------------
  using CoordinatorTx = std::shared_ptr<pg::connect::TinyTx>;

  core::Result<std::pair<CoordinatorTx, std::string>> GetTwophaseGID(const core::Context& ctx);
  // Commits the coordinator transaction, then "commit prepared" on every
  // group; a group that no longer knows the identifier has finished it
  // already. Any other group that fails (unreachable, or its statement
  // fails) makes the call fail with "commit prepared %s left prepared on
  // %s: %w", naming the identifier and those groups.
  core::Error CommitTx(const core::Context& ctx, const ClusterData& data, const CoordinatorTx& tx,
                       std::string_view gid);
  // Rolls the coordinator transaction back, then "rollback prepared" on
  // every group, also when the coordinator's own rollback failed; a group
  // without that prepared transaction is fine, any other failure fails the
  // call naming the group.
  core::Error RollbackTx(const core::Context& ctx, const ClusterData& data, const CoordinatorTx& tx,
                         std::string_view gid);

 private:
  // The connector for quiet (statements not logged) or logged connections.
  core::Result<pg::connect::ConnectorPtr> connectorFor(bool quiet) const;
  // "commit prepared" / "rollback prepared" of gid on every group at once.
  core::Error actionCommitRollback(const core::Context& ctx, const ClusterData& data, std::string_view gid,
                                   pg::connect::PreparedAction action);
  // The group's superuser connection to another database than postgres.
  core::Result<pg::connect::ConnectPtr> suConnectionTo(const core::Context& ctx, const RepGroup& group, const ClusterData& data,
                                          std::string_view database);

 public:
  // ---------------------------------------------------------------------
  // Waits for replication groups
  //
  // Each wait polls once per wait interval (1 s) under the progress
  // display and has no time limit of its own: the caller bounds it with
  // its context. Missing primaries, unreachable instances and failing
  // checks only keep a wait going, their texts shown as its status.
  // ---------------------------------------------------------------------
  // Until the group's primary accepts a connection, is not in recovery and
  // (unless checkQuery is empty) answers checkQuery with true. A deadline
  // that passes while checkQuery still answers false gives
  // ErrConfigNotChanged; a primary look-up failing with anything but
  // ErrMasterNotFound ends the wait with "failed to check connstring of
  // new rg: %w".
  core::Error WaitRepGroupGoingOnline(const core::Context& ctx, const ClusterData& data, const RepGroup& group,
                                      std::string_view checkQuery);
  // Until each group's high-availability leader reports online and
  // LEADER_RW eight times in a row.
  core::Error WaitLeaderRWState(const core::Context& ctx, const ClusterData& data,
                                const std::vector<RepGroup>& groups);
  // Until every other node of each group reports online as a follower or
  // referee eight times in a row.
  core::Error WaitFollowersState(const core::Context& ctx, const ClusterData& data,
                                 const std::vector<RepGroup>& groups);
  // The pause between two checks of a wait (tests shorten it); zero or
  // negative restores the default 1 s.
  ClusterStore& WithWaitInterval(core::Duration interval);

  // ---------------------------------------------------------------------
  // Schema dumps, syncpoints and recovery information
  // ---------------------------------------------------------------------
  // korvane/{cluster}/korvane_schema_dumps/{id}, and the listing prefix
  // (no trailing '/').
  std::string CalcKorvaneSchemaDumpKey(std::string_view id) const;
  std::string CalcKorvaneSchemaDumpPrefix() const;
  // korvane/{cluster}/data/cluster/syncpoints
  std::string SyncpointsPath() const;

  core::Error PutKorvaneSchemaDump(const core::Context& ctx, std::string_view id,
                                   const std::map<std::string, std::string>& data);
  // ErrNoData when the dump does not exist.
  core::Result<KorvaneSchemaDump> GetKorvaneSchemaDump(const core::Context& ctx, std::string_view id);
  core::Error DeleteKorvaneSchemaDump(const core::Context& ctx, std::string_view id);
  // The ids in key order; an empty list when there are none.
  core::Result<std::vector<std::string>> GetKorvaneSchemaDumpsIDs(const core::Context& ctx);
  // ErrNoData when no list was ever written.
  core::Result<std::vector<Syncpoint>> GetSyncpoints(const core::Context& ctx);
  // Replaces the stored list whole.
  core::Error PutSyncpoints(const core::Context& ctx, const std::vector<Syncpoint>& syncpoints);
  // Every group's id, name, the superuser connection string of its primary,
  // the primary's data directory and the first host of that string, by
  // group name. One unreachable group fails the whole call.
  core::Result<std::map<std::string, RepGroupRecoveryInfo>> GetRepGroupsRecoveryInfo(const core::Context& ctx);

 private:
  using VelhaCheck = std::function<core::Error(const core::Context&, pg::connect::Connect&)>;
  waiting::Waiting newWaiting() const;
  core::Error waitVelhaState(const core::Context& ctx, const ClusterData& data, const std::vector<RepGroup>& groups,
                             std::string_view nameFormat, VelhaCheck check);
  core::Duration waitInterval_ = std::chrono::seconds(1);
};
using ClusterStorePtr = std::shared_ptr<ClusterStore>;

// A new shard identity: 8 lowercase hexadecimal digits.
std::string UID();

// Fails with "empty logger: %w" / "empty store: %w" over ErrInvalidParam,
// and with "invalid cluster name %q: %w" over ErrInvalidParam.
core::Result<ClusterStorePtr> NewClusterStore(const entities::store::ClusterStoreConnInfo& info,
                                              logger::LoggerPtr log, StorePtr store);

}  // namespace vvz::cluster
