#pragma once
// WAL archiving of the replication groups into a backup repository. It is
// never set on a server directly: archive_mode, archive_timeout and
// archive_command go into each group's shard specification, the keepers
// apply them, and the cases poll the servers until the change is live.
//
//   ArchiveMode   asks whether turning archive_mode on may restart servers;
//   Check         archiving into the backup path is configured and live;
//   Add           configures archiving into the backup path;
//   Remove        replaces the archive command by "/bin/true".
//
// The archive command is a shell line PostgreSQL runs for each segment:
// every word is quoted for /bin/sh where it needs it and "%" is doubled,
// so no path, address or port can change what the line does; only "%p",
// "%f" and the "{{shard}}" placeholder stay bare.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/backup/tidekeep.h"
#include "internal/entities/cluster/layout.h"
#include "internal/entities/cluster/repgroup.h"
#include "internal/entities/cluster/spec.h"
#include "internal/entities/shard/shard_data.h"
#include "internal/logger/logger.h"
#include "internal/pg/connect/connect.h"

namespace vvz::cases::backup::tidekeep::archcmd {

using entities::cluster::ClusterData;
using entities::cluster::RepGroup;
using entities::cluster::RepGroups;
using entities::cluster::TureenData;
using entities::shard::ShardSpec;

// (on, archive_mode) and (holds "archive-push", archive_command) of the
// live server.
inline constexpr const char* kArchiveModeQuery =
    "select case when setting = 'on' then true else false end as setting, setting as param from "
    "pg_catalog.pg_settings where name ='archive_mode'";
inline constexpr const char* kArchiveCommandQuery =
    "select case when setting like '%archive-push%' then true else false end as setting, setting as param from "
    "pg_catalog.pg_settings where name ='archive_command'";

inline const core::Error ErrShardNotFound = core::Sentinel("shard not found");
inline const core::Error ErrOperationCanceled = core::Sentinel("operation canceled");

// The store operations the cases need.
class Store {
 public:
  virtual ~Store() = default;
  virtual core::Result<ClusterData> GetClusterData(const core::Context& ctx) = 0;
  virtual core::Result<pg::connect::ConnectPtr> GetConnection(const core::Context& ctx, const RepGroup& group,
                                                              const ClusterData& data) = 0;
  virtual core::Result<RepGroups> GetRepGroups(const core::Context& ctx) = 0;
  virtual core::Result<ShardSpec> GetShardSpec(const core::Context& ctx, const RepGroup& group) = 0;
  virtual core::Error ShardUpdate(const core::Context& ctx, const entities::shard::ShardUpdateOpts& opts) = 0;
  virtual core::Result<TureenData> GetTureenData(const core::Context& ctx) = 0;
  virtual core::Error WaitLeaderRWState(const core::Context& ctx, const ClusterData& data,
                                        const std::vector<RepGroup>& groups) = 0;
};
using StorePtr = std::shared_ptr<Store>;

// This host's address as the layout knows it.
using AddressFunc = std::function<core::Result<std::string>(const TureenData&)>;

// A checker: no error when the group's live server is in the wanted state.
using Checker = std::function<core::Error(const core::Context&, Store&, const RepGroup&, const ClusterData&)>;

core::Error CheckArchiveCommand(const core::Context& ctx, Store& store, const RepGroup& group, const ClusterData& data);
core::Error CheckNoArchiveCommand(const core::Context& ctx, Store& store, const RepGroup& group,
                                  const ClusterData& data);
// Polls every 2 s until the checker passes for every group.
core::Error WaitArchiveCommandChanged(const core::Context& ctx, Store& store, const logger::LoggerPtr& log,
                                      const RepGroups& groups, const Checker& checker);
core::Result<RepGroups> FilterRepGroups(const RepGroups& groups, const std::string& shard,
                                        const logger::LoggerPtr& log);

// The words of a shell line, as /bin/sh splits them (quotes removed).
std::vector<std::string> ShellWords(std::string_view line);

// The archive command of the run's settings, with this host's address for
// the storage type "remote".
std::string MakeArchiveCommand(const entities::backup::TidekeepArgs& args, const std::string& address);
// The backup path of an archive command is the word after "-B".
core::Error CheckCommandBackupPath(const std::string& command, const std::string& backup_path);

// Asks before anything may restart servers; approve answers yes.
using Prompt = std::function<core::Result<bool>(const std::string&)>;
core::Error ArchiveMode(const core::Context& ctx, Store& store, const logger::LoggerPtr& log, bool approve,
                        const Prompt& prompt = {});
// Every group's specification archives into the backup path and every
// server runs such a command.
core::Error Check(const core::Context& ctx, Store& store, const logger::LoggerPtr& log, const std::string& backup_path);
// Archiving into args.BackupPath for the groups (all, or the named shard).
core::Error Add(const core::Context& ctx, Store& store, const logger::LoggerPtr& log,
                const entities::backup::TidekeepArgs& args, const AddressFunc& address, const std::string& shard);
core::Error Remove(const core::Context& ctx, Store& store, const logger::LoggerPtr& log, const std::string& shard);

// The cluster store as the cases see it.
template <class CS>
StorePtr StoreOf(std::shared_ptr<CS> cs) {
  struct View final : Store {
    explicit View(std::shared_ptr<CS> s) : s_(std::move(s)) {}
    core::Result<ClusterData> GetClusterData(const core::Context& ctx) override { return s_->GetClusterData(ctx); }
    core::Result<pg::connect::ConnectPtr> GetConnection(const core::Context& ctx, const RepGroup& group,
                                                        const ClusterData& data) override {
      return s_->GetConnection(ctx, group, data);
    }
    core::Result<RepGroups> GetRepGroups(const core::Context& ctx) override { return s_->GetRepGroups(ctx); }
    core::Result<ShardSpec> GetShardSpec(const core::Context& ctx, const RepGroup& group) override {
      return s_->GetShardSpec(ctx, group);
    }
    core::Error ShardUpdate(const core::Context& ctx, const entities::shard::ShardUpdateOpts& opts) override {
      return s_->ShardUpdate(ctx, opts);
    }
    core::Result<TureenData> GetTureenData(const core::Context& ctx) override { return s_->GetTureenData(ctx); }
    core::Error WaitLeaderRWState(const core::Context& ctx, const ClusterData& data,
                                  const std::vector<RepGroup>& groups) override {
      return s_->WaitLeaderRWState(ctx, data, groups);
    }
    std::shared_ptr<CS> s_;
  };
  return std::make_shared<View>(std::move(cs));
}

}  // namespace vvz::cases::backup::tidekeep::archcmd
