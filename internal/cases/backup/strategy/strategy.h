#pragma once
// The restore strategy for cluster backups of the backup utility: reads
// the backup description and a backup's control file from the repository
// (a directory of this host, or an S3 bucket), finds the syncpoint closest
// to a recovery time in the archived WAL, writes the backup's store dump
// back, and starts the data restore of every replication group by writing
// each group a shard document whose restore settings the group's keeper
// carries out.
//
//   auto s = strategy::NewTidekeepStrategy(strategy::ClusterOf(cs), strategy::ETCDDumperOf(dumper));
//   (*s)->WithArgs(args).WithLogger(log).WithS3Client(strategy::S3ClientOf(s3))
//       .WithCommandFactory(factory).WithWalReader(*walsearch::pgwaldump::NewCommand(factory));
//   auto sp = (*s)->GetClosestSyncPoint(ctx, target, walLimit);
//   (*s)->WithSyncPoint(*sp);
//   engine drives (*s) through restore::Strategy.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/adapter/os/manager.h"
#include "internal/adapter/s3/client.h"
#include "internal/cases/backup/restore/strategy.h"
#include "internal/cases/backup/strategy/mappings.h"
#include "internal/cases/backup/walsearch/walsearch.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/backup/tidekeep.h"
#include "internal/entities/cluster/repgroup.h"
#include "internal/entities/shard/shard_spec.h"
#include "internal/exec/command.h"
#include "internal/logger/logger.h"

namespace vvz::cluster {
class ClusterStore;
}
namespace vvz::cases::backup::dump::etcd {
class Dumper;
}

namespace vvz::cases::backup::strategy {

using entities::backup::BackupInfo;
using walsearch::SyncPoint;

inline const core::Error ErrInvalidParams = core::Sentinel("invalid params");
inline const core::Error ErrShardNotFound = core::Sentinel("shard not found");

// The store operations the strategy needs.
class Cluster {
 public:
  virtual ~Cluster() = default;
  // A new shard document for the group (name and key prefix).
  virtual core::Error ShardInit(const core::Context& ctx, const entities::cluster::RepGroup& group,
                                const entities::shard::ShardSpec& spec) = 0;
};
using ClusterPtr = std::shared_ptr<Cluster>;

// The store dumper: the dump of a backup put back, and the name of the
// cluster it was taken from.
class ETCDDumper {
 public:
  virtual ~ETCDDumper() = default;
  virtual core::Result<std::string> DumpClusterName(const core::Context& ctx, const std::string& path) = 0;
  virtual core::Error RestoreETCDDump(const core::Context& ctx, const std::string& path) = 0;
};
using ETCDDumperPtr = std::shared_ptr<ETCDDumper>;

// What the strategy reads of an object store.
using S3Client = walsearch::S3Client;
using S3ClientPtr = walsearch::S3ClientPtr;

ClusterPtr ClusterOf(std::shared_ptr<cluster::ClusterStore> cs);
ETCDDumperPtr ETCDDumperOf(std::shared_ptr<dump::etcd::Dumper> dumper);
S3ClientPtr S3ClientOf(adapter::s3::ObjectStorePtr client);

class TidekeepStrategy final : public restore::Strategy {
 public:
  TidekeepStrategy& WithArgs(const entities::backup::TidekeepArgs& args);
  // Each of these leaves the setting as it was when given nothing.
  TidekeepStrategy& WithLogger(logger::LoggerPtr log);
  TidekeepStrategy& WithS3Client(S3ClientPtr client);
  TidekeepStrategy& WithCommandFactory(exec::CommandFactoryPtr factory);
  TidekeepStrategy& WithFileManager(adapter::os::ManagerPtr fs);
  TidekeepStrategy& WithWalReader(walsearch::WalReaderPtr reader);
  // The syncpoint every group recovers to (the backup's own consistent
  // point of each group without one).
  TidekeepStrategy& WithSyncPoint(SyncPoint sp);

  // "<backup path>/backup_info", the path as given.
  std::string BackupPath() const;
  core::Result<BackupInfo> GetBackupInfo(const core::Context& ctx) override;
  // The whole text of a backup's backup.control.
  core::Result<std::string> GetBackupControl(const core::Context& ctx, const std::string& backup_id,
                                             const std::string& instance);
  // The syncpoint closest before target (or at it) in the archived WAL of
  // one group (the empty one for a zero target or a backup without
  // groups); with a backup id, only WAL written after that backup counts.
  core::Result<SyncPoint> GetClosestSyncPoint(const core::Context& ctx, const core::Time& target, int wal_limit);
  core::Error RestoreClusterMetaData(const core::Context& ctx) override;
  core::Result<std::string> DumpClusterName(const core::Context& ctx) override;
  // Every document RunMarloInit would write can be made: the backup id,
  // the mappings and the syncpoint's positions are right.
  core::Error CheckRestoreCommand(const core::Context& ctx, const std::string& address, const BackupInfo& info,
                                  const restore::TargetGroups& groups) override;
  bool IsSingleShard() const override { return !args_.ShardName.empty(); }
  core::Error RunMarloInit(const core::Context& ctx, const std::string& address, const BackupInfo& info,
                           const restore::TargetGroups& groups, const std::set<std::string>& shard_names) override;

  // The shard specification of one backup group restored into target;
  // nothing is written.
  core::Result<entities::shard::ShardSpec> groupSpec(const core::Context& ctx, const std::string& address,
                                                     const BackupInfo& info, const std::string& key,
                                                     const entities::backup::RepGroupInfo& group,
                                                     const entities::backup::RepGroup& target);

 private:
  friend core::Result<std::shared_ptr<TidekeepStrategy>> NewTidekeepStrategy(ClusterPtr, ETCDDumperPtr);
  TidekeepStrategy() = default;
  core::Result<std::string> readRepository(const core::Context& ctx, const std::string& path, bool utility_file);
  core::Result<std::string> etcdDumpFile(const BackupInfo& info) const;

  entities::backup::TidekeepArgs args_;
  walsearch::WalReaderPtr walReader_;
  ClusterPtr cluster_;
  logger::LoggerPtr log_;
  ETCDDumperPtr etcdDumper_;
  SyncPoint syncPoint_;
  S3ClientPtr s3Client_;
  exec::CommandFactoryPtr factory_;
  adapter::os::ManagerPtr fs_;
  RgIDInputPreprocessor prep_;
};
using TidekeepStrategyPtr = std::shared_ptr<TidekeepStrategy>;

// "empty cluster: invalid params", "empty etcd dumper: invalid params".
core::Result<TidekeepStrategyPtr> NewTidekeepStrategy(ClusterPtr cluster, ETCDDumperPtr dumper);

}  // namespace vvz::cases::backup::strategy
