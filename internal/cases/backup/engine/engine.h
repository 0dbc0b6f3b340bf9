#pragma once
// The backup engine: one consistent backup of the whole cluster with the
// backup utility. Every replication group is backed up in parallel with
// one start time (so every group's backup carries the same id), one
// cluster-wide syncpoint fixes the point all groups can be brought back to,
// the WAL segment holding it is pushed into every group's archive, and last
// the backup description "backup_info" names the backup. A dump of the
// store's metadata and a schema dump of every group lie beside the data.
//
//   auto b = engine::NewBackup(cluster, etcdDumper, schemaDumper, resolver, fs, reader);
//   (*b)->WithLogger(log).WithArgs(args).WithConfigUpdater(update);
//   if (auto err = (*b)->Exec(ctx, "backup")) { (*b)->Rollback(ctx); ... }
//
// Every piece written pushes its undo first; Rollback removes, newest
// first, what a failed or interrupted run wrote. The description is the
// last thing written, so a failed run never names a backup.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/adapter/os/manager.h"
#include "internal/adapter/rollback/stack.h"
#include "internal/adapter/s3/client.h"
#include "internal/adapter/tidekeep/tidekeep.h"
#include "internal/cases/backup/engine/group_watch.h"
#include "internal/cases/backup/remote/ssh.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/backup/backup_info.h"
#include "internal/entities/backup/tidekeep.h"
#include "internal/entities/cluster/layout.h"
#include "internal/entities/cluster/records.h"
#include "internal/entities/cluster/repgroup.h"
#include "internal/entities/keeper/keeper_info.h"
#include "internal/exec/command.h"
#include "internal/logger/logger.h"
#include "internal/pg/connect/connect.h"

namespace vvz::cases::backup::engine {

using entities::backup::RepGroupInfo;
using entities::backup::TidekeepArgs;
using entities::cluster::ClusterData;
using entities::cluster::RepGroup;
using entities::cluster::RepGroups;
using entities::cluster::TureenData;
using GroupRecords = std::map<std::string, RepGroupInfo>;

inline const core::Error ErrInvalidParam = core::Sentinel("invalid param");
inline const core::Error ErrIncompatible = core::Sentinel("cluster is incompatible with backup");

// The cluster store as the engine needs it.
class Cluster {
 public:
  virtual ~Cluster() = default;
  virtual std::string CalcKeyName(const std::string& part) const = 0;
  virtual std::string CalcMarloKey(const std::string& group, const std::string& part) const = 0;
  virtual core::Result<pg::connect::ConnectPtr> GetConnection(const core::Context& ctx, const RepGroup& group,
                                                              const ClusterData& data) = 0;
  virtual pg::connect::ConnectorPtr GetConnector() const = 0;
  virtual core::Result<std::string> GetConnstr(const core::Context& ctx, const RepGroup& group,
                                               const ClusterData& data) = 0;
  virtual core::Result<std::pair<TureenData, ClusterData>> GetTureenAndClusterData(const core::Context& ctx) = 0;
  virtual core::Result<entities::keeper::Endpoint> GetMaster(const core::Context& ctx, const RepGroup& group) = 0;
  virtual core::Result<RepGroups> GetRepGroups(const core::Context& ctx) = 0;
};

// The store dumper (its own S3 client decides where the dump goes).
class ETCDDumper {
 public:
  virtual ~ETCDDumper() = default;
  virtual void AddPrefix(const std::vector<std::string>& prefixes) = 0;
  virtual core::Error CreateEtcdDump(const core::Context& ctx, const std::string& path) = 0;
};

class SchemaDumper {
 public:
  virtual ~SchemaDumper() = default;
  virtual core::Error CreateDump(const core::Context& ctx, const entities::backup::DumpInfo& group) = 0;
  virtual void WithBackupID(const std::string& id) = 0;
};

class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual core::Result<std::string> CurrentAddress(const TureenData& layout) const = 0;
};

// The catalog's instances, as the utility's show lists them.
class InstanceReader {
 public:
  virtual ~InstanceReader() = default;
  virtual core::Result<std::vector<adapter::tidekeep::TidekeepInstanceInfo>> GetInstanceInfo(
      const core::Context& ctx, const std::string& backup_path) = 0;
};

// (context, group name, data directory): records the data directory in the
// catalog's instance before the backup.
using ConfigUpdater = std::function<core::Error(const core::Context&, const std::string&, const std::string&)>;

// Answers the question whether to clear the WAL archive after a failed push.
using Prompt = std::function<core::Result<bool>(const std::string& question)>;

class Backup {
 public:
  Backup& WithS3Client(std::shared_ptr<adapter::s3::ObjectStore> client);
  Backup& WithLogger(logger::LoggerPtr log);
  Backup& WithArgs(const TidekeepArgs& args);
  Backup& WithConfigUpdater(ConfigUpdater updater);
  Backup& WithRemoteExec(remote::RemoteExecFunc run);
  Backup& WithCommandFactory(exec::CommandFactoryPtr factory);
  Backup& WithPrompt(Prompt prompt);
  // The pause before a pass of the archive wait (2 s; tests shorten it).
  Backup& WithArchiveWaitTick(core::Duration tick);
  // How a group's work watches that the group's primary still answers.
  Backup& WithGroupWatch(GroupWatch watch);

  core::Error Exec(const core::Context& ctx, const std::string& command);
  core::Error Rollback(const core::Context& ctx);

  // The id of the last Exec (empty before).
  const std::string& BackupID() const { return backupID_; }

  // Pieces of a run, also used on their own.
  // The utility's backup arguments of one group (without the check of the
  // external directories).
  std::vector<std::string> BackupArgs(const std::string& command, const RepGroupInfo& group,
                                      const pg::connect::Config& params, const TureenData& layout,
                                      const core::Time& start) const;
  std::vector<std::string> ArchivePushArgs(const RepGroupInfo& group, const std::string& address,
                                           const std::string& wal_file) const;

 private:
  friend core::Result<std::unique_ptr<Backup>> NewBackup(std::shared_ptr<Cluster>, std::shared_ptr<ETCDDumper>,
                                                         std::shared_ptr<SchemaDumper>, std::shared_ptr<Resolver>,
                                                         adapter::os::ManagerPtr, std::shared_ptr<InstanceReader>);
  Backup() = default;

  // Preconditions and the run's group records.
  core::Error checkPreloadBlockwatch(const ClusterData& data) const;
  core::Error checkBlockwatchExtension(const core::Context& ctx, const RepGroups& groups, const ClusterData& data);
  core::Error getLocks(const core::Context& ctx, pg::connect::Tx& tx);
  core::Result<GroupRecords> getRGInfos(const core::Context& ctx, const RepGroups& groups, const ClusterData& data);
  core::Error waitForClusterReady(const core::Context& ctx, const GroupRecords& records);
  core::Error checkArchiveCommand(const core::Context& ctx, const RepGroupInfo& group);
  core::Error getPgdataPath(const core::Context& ctx, GroupRecords& records);
  core::Error checkCsnEnabled(const core::Context& ctx, const GroupRecords& records);

  // The per-group work.
  using Task = std::function<core::Error(const core::Context&, const RepGroupInfo&)>;
  // The task on every group at once, each watched for a silent primary.
  core::Error parallel(const core::Context& ctx, const GroupRecords& records, const Task& task);
  core::Result<pg::connect::Config> connParams(const core::Context& ctx, const RepGroupInfo& group);
  core::Error performTidekeep(const core::Context& ctx, const TureenData& layout, const std::string& command,
                              const std::string& id, const RepGroupInfo& group, const core::Time& start);
  core::Error validateDirs(const core::Context& ctx, const std::string& dirs, const std::string& host);

  // The consistency point and the WAL push.
  core::Error createSyncPointWithRetries(const core::Context& ctx, GroupRecords& records, const std::string& via);
  std::pair<bool, core::Error> createSyncPoint(const core::Context& ctx, GroupRecords& records,
                                               const std::string& via);
  core::Error getTimeLine(const core::Context& ctx, GroupRecords& records);
  core::Error pushWalFile(const core::Context& ctx, const TureenData& layout, const RepGroupInfo& group);
  core::Error handlePushWalError(const GroupRecords& records);

  // Undo actions.
  void pushRemoveAll(const std::string& path, const char* message);
  void pushRemoveFile(const std::string& path, const char* message);
  void pushClearDir(const std::string& path);

  std::shared_ptr<adapter::s3::ObjectStore> s3Client_;
  std::shared_ptr<Cluster> cluster_;
  logger::LoggerPtr log_;
  TidekeepArgs args_;
  std::shared_ptr<SchemaDumper> dumper_;
  std::shared_ptr<ETCDDumper> etcdDumper_;
  std::shared_ptr<Resolver> resolver_;
  std::shared_ptr<adapter::rollback::Stack> actionStack_;
  adapter::os::ManagerPtr osManager_;
  exec::CommandFactoryPtr cmdFactory_;
  remote::RemoteExecFunc remoteExecFunc_;
  std::shared_ptr<InstanceReader> adapter_;
  ConfigUpdater configUpdater_;
  Prompt prompt_;
  core::Duration archiveTick_ = std::chrono::seconds(2);
  GroupWatch watch_;
  std::string backupID_;
};

// "cluster storage not set: %w", "etcd dumper not set: %w", "schema dumper
// not set: %w", "os manager not set: %w", "tidekeep adapter not set: %w"
// over ErrInvalidParam, in this order; no resolver is allowed.
core::Result<std::unique_ptr<Backup>> NewBackup(std::shared_ptr<Cluster> cluster, std::shared_ptr<ETCDDumper> etcd,
                                                std::shared_ptr<SchemaDumper> schema,
                                                std::shared_ptr<Resolver> resolver, adapter::os::ManagerPtr fs,
                                                std::shared_ptr<InstanceReader> reader);

// The syncpoint's position list, {"(1,0/5F0)","(2,0/7A8)"}, by group id; an
// element without an id and a position is an error.
core::Result<std::map<int, std::string>> ParseSyncpointLSNs(const std::string& text, const logger::LoggerPtr& log);

// The backup utility of the installation.
std::string TidekeepPath();

// The utility's ssh to a group's host gives up on a host that does not
// answer: 30 s to connect and greet, about a minute of silence afterwards
// (the utility itself asks every 30 s).
inline constexpr const char* kUtilitySshOptions = "--ssh-options=-o ConnectTimeout=30 -o ServerAliveCountMax=2";

// The instances of a catalog through the utility's "show" (local run).
core::Result<std::shared_ptr<InstanceReader>> NewShowReader(exec::CommandFactoryPtr factory,
                                                           std::string s3_config_path, logger::LoggerPtr log);

}  // namespace vvz::cases::backup::engine
