#pragma once
// Preparing the cluster's backup repository before the first backup: the
// backup and store-dump directories checked or created, the backup
// utility's catalog created with one instance per replication group (named
// after the shard, pointing at its primary's data directory on the
// primary's host). With the storage type "S3" the utility's S3 settings
// file is written first and copied to every host of the layout, and the
// initialisation can stop there. A failed catalog step is rolled back.
//
//   auto c = init::NewCase(init::StoreOf(store), args, factory, fs);
//   (*c)->WithS3Client(s3).WithS3Options(opts, false).WithLogger(log);
//   if (auto err = (*c)->Exec(ctx)) ...

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "internal/adapter/os/manager.h"
#include "internal/adapter/s3/client.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/backup/backup_info.h"
#include "internal/entities/backup/s3_config.h"
#include "internal/entities/backup/tidekeep.h"
#include "internal/entities/cluster/layout.h"
#include "internal/exec/command.h"
#include "internal/logger/logger.h"

namespace vvz::cases::backup::tidekeep::init {

using entities::backup::RepGroupRecoveryInfo;

class ClusterStore {
 public:
  virtual ~ClusterStore() = default;
  virtual core::Result<entities::cluster::TureenData> GetTureenData(const core::Context& ctx) = 0;
  virtual core::Result<std::map<std::string, RepGroupRecoveryInfo>> GetRepGroupsRecoveryInfo(
      const core::Context& ctx) = 0;
};

template <class CS>
std::shared_ptr<ClusterStore> StoreOf(std::shared_ptr<CS> cs) {
  struct View final : ClusterStore {
    explicit View(std::shared_ptr<CS> s) : s_(std::move(s)) {}
    core::Result<entities::cluster::TureenData> GetTureenData(const core::Context& ctx) override {
      return s_->GetTureenData(ctx);
    }
    core::Result<std::map<std::string, RepGroupRecoveryInfo>> GetRepGroupsRecoveryInfo(
        const core::Context& ctx) override {
      return s_->GetRepGroupsRecoveryInfo(ctx);
    }
    std::shared_ptr<CS> s_;
  };
  return std::make_shared<View>(std::move(cs));
}

class Case {
 public:
  // Also makes the rollback the object store's.
  Case& WithS3Client(adapter::s3::ObjectStorePtr s3);
  Case& WithS3Options(entities::backup::S3Options opts, bool configOnly);
  Case& WithLogger(logger::LoggerPtr log);
  // The program that copies the settings file to a host ("scp" by default).
  Case& WithCopyProgram(std::string program);

  core::Error Exec(const core::Context& ctx);

 private:
  friend core::Result<std::unique_ptr<Case>> NewCase(std::shared_ptr<ClusterStore>,
                                                     const entities::backup::TidekeepArgs*, exec::CommandFactoryPtr,
                                                     adapter::os::ManagerPtr);
  Case() = default;

  core::Error createS3Config(const core::Context& ctx);
  core::Error copyS3ConfigToOtherNodes(const core::Context& ctx, const std::string& source);
  core::Error checkPath(const std::string& path);
  core::Error initRepo(const core::Context& ctx, bool s3);
  core::Error addInstanceToBackupRepo(const core::Context& ctx, const std::map<std::string, RepGroupRecoveryInfo>& groups,
                                      bool s3);
  core::Error runTidekeep(const core::Context& ctx, const std::vector<std::string>& args, const std::string& what,
                          const logger::LoggerPtr& log);
  void rollback(const core::Context& ctx, const core::Error& cause);

  std::shared_ptr<ClusterStore> cs_;
  logger::LoggerPtr log_;
  entities::backup::TidekeepArgs pb_;
  exec::CommandFactoryPtr cmdFactory_;
  adapter::os::ManagerPtr osManager_;
  std::function<core::Error(const core::Context&, const std::string&)> rollbackFunc_;
  adapter::s3::ObjectStorePtr s3Client_;
  entities::backup::S3Options s3Opts_;
  bool s3ConfigOnly_ = false;
  std::string copyProgram_ = "scp";
};

// "cluster storage not set", "backup not set", "cmd factory not set", "os
// manager not set", in this order. The run settings give the backup path,
// the store-dump path, the SSH port and user the instances are reached
// with, the storage type and the S3 settings path.
core::Result<std::unique_ptr<Case>> NewCase(std::shared_ptr<ClusterStore> cs, const entities::backup::TidekeepArgs* pb,
                                            exec::CommandFactoryPtr factory, adapter::os::ManagerPtr fs);

}  // namespace vvz::cases::backup::tidekeep::init
