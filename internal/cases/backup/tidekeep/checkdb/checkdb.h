#pragma once
// Checking the data files of every replication group's primary, or of one
// shard's, with the backup utility's "checkdb": page checks of the data
// directory and, on request, index checks through amcheck. The utility
// runs over SSH on the primary's host with the administrative user's
// connection settings exported in the remote shell (they reach it through
// the shell's standard input, never a command line) and prints its report
// to the tool's own output.
//
//   checkdb::CheckDB c{.cluster = checkdb::StoreOf(store), .remote = remote::NewSshExec(), ...};
//   if (auto err = c.Exec(ctx)) ...

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/cases/backup/remote/ssh.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/backup/tidekeep.h"
#include "internal/entities/cluster/repgroup.h"
#include "internal/entities/cluster/spec.h"
#include "internal/logger/logger.h"
#include "internal/pg/connect/connect.h"

namespace vvz::cases::backup::tidekeep::checkdb {

inline const core::Error ErrShardNotFound = core::Sentinel("shard not found");

class ClusterStore {
 public:
  virtual ~ClusterStore() = default;
  virtual core::Result<entities::cluster::ClusterData> GetClusterData(const core::Context& ctx) = 0;
  virtual std::string GetClusterName() const = 0;
  virtual pg::connect::ConnectorPtr GetConnector() const = 0;
  virtual core::Result<std::string> GetConnstr(const core::Context& ctx, const entities::cluster::RepGroup& group,
                                               const entities::cluster::ClusterData& data) = 0;
  virtual core::Result<entities::cluster::RepGroups> GetRepGroups(const core::Context& ctx) = 0;
};

template <class CS>
std::shared_ptr<ClusterStore> StoreOf(std::shared_ptr<CS> cs) {
  struct View final : ClusterStore {
    explicit View(std::shared_ptr<CS> s) : s_(std::move(s)) {}
    core::Result<entities::cluster::ClusterData> GetClusterData(const core::Context& ctx) override {
      return s_->GetClusterData(ctx);
    }
    std::string GetClusterName() const override { return s_->GetClusterName(); }
    pg::connect::ConnectorPtr GetConnector() const override { return s_->GetConnector(); }
    core::Result<std::string> GetConnstr(const core::Context& ctx, const entities::cluster::RepGroup& group,
                                         const entities::cluster::ClusterData& data) override {
      return s_->GetConnstr(ctx, group, data);
    }
    core::Result<entities::cluster::RepGroups> GetRepGroups(const core::Context& ctx) override {
      return s_->GetRepGroups(ctx);
    }
    std::shared_ptr<CS> s_;
  };
  return std::make_shared<View>(std::move(cs));
}

struct Opts {
  bool SkipBlockValidation = false;
  bool Amcheck = false;
  bool Heapallindexed = false;
  bool Checkunique = false;
};

// One group's data for the check.
struct RepGroupInfo {
  int Id = 0;
  std::string MarloName{};
  std::string ConnStr{};
  std::string PgData{};
  std::string HostName{};
};

struct CheckDB {
  std::shared_ptr<ClusterStore> cluster{};
  // Runs the utility's line on a host; the SSH user, port and key below.
  remote::RemoteExecFunc remote{};
  std::string sshUser = "postgres", sshPort = "22", sshKey{};
  core::Duration sshTimeout = core::Second * 5;
  logger::LoggerPtr log{};
  // LogDirectory, LogToConsole, MaxTasks and ShardName are read.
  entities::backup::TidekeepArgs args{};
  Opts opts{};

  core::Error Exec(const core::Context& ctx);
  // The utility's arguments for one group.
  std::vector<std::string> Arguments(const RepGroupInfo& group) const;

 private:
  core::Result<std::map<std::string, RepGroupInfo>> populateRGInfo(const core::Context& ctx,
                                                                   const entities::cluster::ClusterData& data,
                                                                   const entities::cluster::RepGroups& groups);
  core::Error checkDBTask(const core::Context& ctx, const RepGroupInfo& group);
  core::Result<pg::connect::Config> getConnectConfig(const core::Context& ctx, const std::string& connstr);
  core::Error execParallel(const core::Context& ctx, const std::map<std::string, RepGroupInfo>& groups, int limit);
};

}  // namespace vvz::cases::backup::tidekeep::checkdb
