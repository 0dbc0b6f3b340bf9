#pragma once
// Settings written into the backup utility's configuration of the
// repository's instances ("set-config"), for every replication group or one
// shard; the backup engine uses it to record each group's data directory.
//
//   auto c = setconfig::NewCase(backupPath, store, factory);
//   (*c)->shard = "shard-1";
//   (*c)->args.PGData = "/data/1";
//   if (auto err = (*c)->Exec(ctx)) ...

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/backup/backup_info.h"
#include "internal/exec/command.h"
#include "internal/logger/logger.h"

namespace vvz::cases::backup::tidekeep::setconfig {

using entities::backup::RepGroupRecoveryInfo;

class Store {
 public:
  virtual ~Store() = default;
  virtual core::Result<std::map<std::string, RepGroupRecoveryInfo>> GetRepGroupsRecoveryInfo(
      const core::Context& ctx) = 0;
};

struct Args {
  std::optional<std::string> RemoteUser;
  std::optional<std::string> PGData;
  std::optional<int> RemotePort;
  std::optional<int> RetentionRedundancy;
  std::optional<int> RetentionWindow;
  std::optional<int> WalDepth;
  std::optional<int> ArchiveTimeout;
  std::optional<std::string> ExternalDirs;
};

class Case {
 public:
  core::Error Exec(const core::Context& ctx);
  // The utility's arguments for one group (after the directory check).
  std::vector<std::string> Arguments(const RepGroupRecoveryInfo& group) const;

  logger::LoggerPtr log;
  std::string shard;
  std::string s3ConfigPath;
  Args args;
  int maxTasks = 0;

 private:
  friend core::Result<std::unique_ptr<Case>> NewCase(std::string, std::shared_ptr<Store>, exec::CommandFactoryPtr);
  Case() = default;
  core::Error executeSetConfig(const core::Context& ctx, const RepGroupRecoveryInfo& group);
  core::Error validateDirs(const core::Context& ctx, const std::string& dirs, const std::string& host);

  std::shared_ptr<Store> cs_;
  exec::CommandFactoryPtr cmdFactory_;
  std::string backupPath_;
};

// "empty backup path", "cluster store is not set", "command factory is not
// set", in this order.
core::Result<std::unique_ptr<Case>> NewCase(std::string backup_path, std::shared_ptr<Store> store,
                                            exec::CommandFactoryPtr factory);

template <class CS>
std::shared_ptr<Store> StoreOf(std::shared_ptr<CS> cs) {
  struct View final : Store {
    explicit View(std::shared_ptr<CS> s) : s_(std::move(s)) {}
    core::Result<std::map<std::string, RepGroupRecoveryInfo>> GetRepGroupsRecoveryInfo(
        const core::Context& ctx) override {
      return s_->GetRepGroupsRecoveryInfo(ctx);
    }
    std::shared_ptr<CS> s_;
  };
  return std::make_shared<View>(std::move(cs));
}

}  // namespace vvz::cases::backup::tidekeep::setconfig
