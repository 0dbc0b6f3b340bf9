#pragma once
// The restore engine: puts a cluster-wide backup back into the replication
// groups of the cluster registered in the store. It pairs the backup's
// groups with the cluster's (same names first), rewrites the group list,
// the cluster specification (revision "restore") and the layout (a new
// cluster UUID, a leader entry on each group's current primary), asks the
// strategy to start every group's data restore, waits until every group is
// writable (stopping the cluster when a group's recovery fails) and last
// repairs the foreign servers through which the groups reach each other.
//
//   auto r = restore::NewRestore(cluster, schemaDumper, resolver, versioner, provider, collector,
//                                restore::WithBackupStrategy(strategy), restore::WithLogger(log),
//                                restore::WithArgs(args), restore::WithStopCase(stop));
//   if (auto err = (*r)->Exec(ctx)) ...          // the full restore
//   if (auto err = (*r)->RestoreSchema(ctx)) ... // the schema only
//
// Nothing written is undone when a later step fails; the store keeps what
// was written so far and a rerun starts over.

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/cases/backup/restore/cluster.h"
#include "internal/cases/backup/restore/strategy.h"
#include "internal/cases/config/revisions/case.h"
#include "internal/core/context.h"
#include "internal/core/duration.h"
#include "internal/core/error.h"
#include "internal/entities/backup/backup_info.h"
#include "internal/entities/backup/tidekeep.h"
#include "internal/entities/cluster/param_provider.h"
#include "internal/entities/store/store.h"
#include "internal/logger/logger.h"
#include "pkg/dto/rezaradi/rezaradi.h"

namespace vvz::cases::backup::restore {

using entities::backup::BackupInfo;
using entities::backup::TidekeepArgs;

inline const core::Error ErrInvalidParams = core::Sentinel("invalid params");
inline const core::Error ErrEmptyRepGroups = core::Sentinel("empty replication groups");
inline const core::Error ErrIncompatible = core::Sentinel("cluster is incompatible with backup");
inline const core::Error ErrNotAssigned =
    core::Sentinel("failed to assign replication groups from backup to existing replication groups");
inline const core::Error ErrRestoreFailed = core::Sentinel("backup restore failed");

// The schema dumps of backups.
class SchemaDumper {
 public:
  virtual ~SchemaDumper() = default;
  virtual core::Error RestoreFromDump(const core::Context& ctx, const entities::backup::DumpInfo& group) = 0;
  virtual void WithBackupID(const std::string& id) = 0;
};

using Versioner = config::revisions::Versioner;

class Resolver {
 public:
  virtual ~Resolver() = default;
  // The name under which the layout lists this host; "node ip not found"
  // when it does not.
  virtual core::Result<std::string> CurrentAddress(const TureenData& layout) const = 0;
};

class TopologyCollector {
 public:
  virtual ~TopologyCollector() = default;
  virtual std::pair<std::vector<dto::rezaradi::ClusterTopology>, std::vector<core::Error>> CollectTopologyData(
      const core::Context& ctx) = 0;
};

class StopCase {
 public:
  virtual ~StopCase() = default;
  virtual core::Error Exec(const core::Context& ctx) = 0;
};

// Backup group name -> the cluster group that receives its data.
using Assignment = std::map<std::string, RepGroup>;

// The pauses of a restore (tests shorten them).
struct Intervals {
  core::Duration beforeInit = core::Second * 5;  // after the metadata rewrites
  core::Duration readyPoll = core::Second * 2;   // between two passes of the readiness wait
  core::Duration statusPoll = core::Second * 1;  // between two recovery-failure checks
};

class Restore;
using Option = std::function<void(Restore&)>;
Option WithBackupStrategy(std::shared_ptr<Strategy> strategy);
Option WithLogger(logger::LoggerPtr log);
Option WithArgs(const TidekeepArgs& args);
Option WithStopCase(std::shared_ptr<StopCase> stop);
Option WithIntervals(Intervals intervals);
// The machine's host name, used when the layout does not list this host.
Option WithHostname(std::function<core::Result<std::string>()> hostname);

class Restore {
 public:
  // The full restore.
  core::Error Exec(const core::Context& ctx);
  // Only the schema of every group, from the backup's schema dumps, into
  // each receiving group's current primary.
  core::Error RestoreSchema(const core::Context& ctx);
  // The backup's store dump written back (the strategy's).
  core::Error RestoreClusterMetaData(const core::Context& ctx);
  // The cluster name recorded in the backup's store dump.
  core::Result<std::string> DumpClusterName(const core::Context& ctx);

 private:
  friend core::Result<std::unique_ptr<Restore>> NewRestore(ClusterPtr, std::shared_ptr<SchemaDumper>,
                                                           std::shared_ptr<Resolver>, std::shared_ptr<Versioner>,
                                                           std::shared_ptr<const entities::cluster::ParamProvider>,
                                                           std::shared_ptr<TopologyCollector>, std::vector<Option>);
  friend Option WithBackupStrategy(std::shared_ptr<Strategy>);
  friend Option WithLogger(logger::LoggerPtr);
  friend Option WithArgs(const TidekeepArgs&);
  friend Option WithStopCase(std::shared_ptr<StopCase>);
  friend Option WithIntervals(Intervals);
  friend Option WithHostname(std::function<core::Result<std::string>()>);
  Restore() = default;

  // The cluster's groups; "empty replication groups" when there are none.
  core::Result<RepGroups> groupList(const core::Context& ctx);
  // The count check, the pairing and the distribution check.
  core::Result<Assignment> assign(const BackupInfo& info, const RepGroups& groups);
  core::Result<std::string> address(const TureenData& layout);
  core::Error restoreRepGroups(const core::Context& ctx, const BackupInfo& info, const Assignment& assigned);
  core::Error restoreSpec(const core::Context& ctx, const BackupInfo& info);
  // The layout with a new cluster UUID and a leader entry for every group.
  core::Error regenClusterUUID(const core::Context& ctx, const std::map<std::string, std::string>& primaries);
  core::Error restoreShardLayout(const core::Context& ctx, const std::map<std::string, std::string>& primaries);
  core::Error waitClusterReady(const core::Context& ctx, const Assignment& assigned);
  core::Error waitPrimariesWritable(const core::Context& ctx, const ClusterData& data, const Assignment& assigned);
  core::Result<std::vector<std::string>> checkStatus(const core::Context& ctx);
  core::Error fixForeignServers(const core::Context& ctx, const BackupInfo& info, const Assignment& assigned);
  core::Error fixGroupServers(const core::Context& ctx, const BackupInfo& info, const Assignment& assigned,
                              const ClusterData& data, const std::string& name);

  ClusterPtr cluster_;
  logger::LoggerPtr log_;
  std::shared_ptr<Strategy> strategy_;
  TidekeepArgs args_;
  std::shared_ptr<SchemaDumper> schemaDumper_;
  std::shared_ptr<Versioner> versioner_;
  std::shared_ptr<Resolver> resolver_;
  std::shared_ptr<const entities::cluster::ParamProvider> paramProvider_;
  std::shared_ptr<TopologyCollector> topologyCollector_;
  std::shared_ptr<StopCase> stopCase_;
  Intervals intervals_;
  std::function<core::Result<std::string>()> hostname_;
};

// "empty cluster: %w", "empty versioner: %w", "empty schema dumper: %w",
// "empty topology collector: %w" and, after the options, "empty strategy:
// %w", each over ErrInvalidParams.
core::Result<std::unique_ptr<Restore>> NewRestore(ClusterPtr cluster, std::shared_ptr<SchemaDumper> schemaDumper,
                                                  std::shared_ptr<Resolver> resolver,
                                                  std::shared_ptr<Versioner> versioner,
                                                  std::shared_ptr<const entities::cluster::ParamProvider> provider,
                                                  std::shared_ptr<TopologyCollector> collector,
                                                  std::vector<Option> options);

// A fixer of the store dumper: every instance of a dumped layout
// ("data/tureen" keys) is marked stopped; other entries stay as they are.
core::Error DBInitModeFixer(std::vector<entities::store::KVPair>& entries);

}  // namespace vvz::cases::backup::restore
