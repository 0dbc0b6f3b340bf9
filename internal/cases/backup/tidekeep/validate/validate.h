#pragma once
// Checking one cluster backup: the backup utility validates every
// replication group's copy of it, all groups in parallel, and every group
// whose validation failed is reported. With the storage type "remote" the
// utility runs on this host; with "mount" or "S3" it runs over SSH on the
// host of the group's current primary.
//
//   auto c = validate::New(validate::StoreOf(store), args, factory, fs);
//   (*c)->WithS3Client(s3).WithLogger(log);
//   if (auto err = (*c)->Exec(ctx)) ...

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/adapter/os/manager.h"
#include "internal/adapter/s3/client.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/backup/tidekeep.h"
#include "internal/entities/cluster/spec.h"
#include "internal/entities/cluster/repgroup.h"
#include "internal/exec/command.h"
#include "internal/logger/logger.h"
#include "internal/pg/connstr.h"

namespace vvz::cases::backup::tidekeep::validate {

inline const core::Error ErrInvalidParams = core::Sentinel("invalid params");

class ClusterStore {
 public:
  virtual ~ClusterStore() = default;
  virtual core::Result<entities::cluster::ClusterData> GetClusterData(const core::Context& ctx) = 0;
  virtual core::Result<entities::cluster::RepGroups> GetRepGroups(const core::Context& ctx) = 0;
  virtual core::Result<std::pair<pg::ConnParams, int>> GetSuConnstrMap(const core::Context& ctx,
                                                                       const entities::cluster::RepGroup& group,
                                                                       const entities::cluster::ClusterData& data) = 0;
};

template <class CS>
std::shared_ptr<ClusterStore> StoreOf(std::shared_ptr<CS> cs) {
  struct View final : ClusterStore {
    explicit View(std::shared_ptr<CS> s) : s_(std::move(s)) {}
    core::Result<entities::cluster::ClusterData> GetClusterData(const core::Context& ctx) override {
      return s_->GetClusterData(ctx);
    }
    core::Result<entities::cluster::RepGroups> GetRepGroups(const core::Context& ctx) override {
      return s_->GetRepGroups(ctx);
    }
    core::Result<std::pair<pg::ConnParams, int>> GetSuConnstrMap(const core::Context& ctx,
                                                                 const entities::cluster::RepGroup& group,
                                                                 const entities::cluster::ClusterData& data) override {
      return s_->GetSuConnstrMap(ctx, group, data);
    }
    std::shared_ptr<CS> s_;
  };
  return std::make_shared<View>(std::move(cs));
}

// One group's result: a text to report (empty: nothing), whether it is a
// failure, and the group.
struct Message {
  std::string Message{};
  bool IsError = false;
  std::string Shard{};
};

class Case {
 public:
  Case& WithSkipBlockValidation(bool on);
  Case& WithS3Client(adapter::s3::ObjectStorePtr s3);
  Case& WithLogger(logger::LoggerPtr log);

  core::Error Exec(const core::Context& ctx);

  // The utility's validate arguments for one group.
  std::vector<std::string> ValidateArgs(const std::string& group) const;

 private:
  friend core::Result<std::unique_ptr<Case>> New(std::shared_ptr<ClusterStore>, const entities::backup::TidekeepArgs*,
                                                 exec::CommandFactoryPtr, adapter::os::ManagerPtr);
  Case() = default;

  core::Error execParallel(const core::Context& ctx, const std::vector<std::string>& groups,
                           const std::map<std::string, std::string>& hosts);
  core::Result<validate::Message> validateBackup(const core::Context& ctx, const std::string& host,
                                                 const std::string& group);

  std::shared_ptr<ClusterStore> cs_;
  logger::LoggerPtr log_;
  entities::backup::TidekeepArgs pb_;
  adapter::s3::ObjectStorePtr s3Client_;
  exec::CommandFactoryPtr cmdFactory_;
  adapter::os::ManagerPtr osManager_;
  bool skipBlockValidation_ = false;
};

// "invalid value of cluster store", "empty backup: invalid params",
// "command factory not set: invalid params", in this order.
core::Result<std::unique_ptr<Case>> New(std::shared_ptr<ClusterStore> cs, const entities::backup::TidekeepArgs* pb,
                                        exec::CommandFactoryPtr factory, adapter::os::ManagerPtr fs);

}  // namespace vvz::cases::backup::tidekeep::validate
