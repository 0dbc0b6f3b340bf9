#pragma once
// The keeper of one PostgreSQL instance: its configuration, its instance
// manager, its local state and the records it shares between its jobs.
// The jobs run in parallel tasks: the configuration and the instance
// manager are swapped together under one lock, the local state and the
// pre-promote flag sit under another, the error ring has its own.

#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/adapter/os/account.h"
#include "internal/adapter/os/manager.h"
#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/exec/command.h"
#include "internal/keeper/config.h"
#include "internal/keeper/conn_sets.h"
#include "internal/keeper/keeper_errors.h"
#include "internal/keeper/klog.h"
#include "internal/keeper/local_state.h"
#include "internal/keeper/pgmanager/manager.h"
#include "internal/keeper/store.h"
#include "internal/logger/logger.h"

namespace vvz::keeper {

// The keeper's directory holds these two files.
inline constexpr const char* kLockFileName = "lock";
inline constexpr const char* kDBStateFileName = "dbstate";

class Keeper {
 public:
  using AccountLookup = std::function<core::Result<adapter::os::Account>()>;

  // The members every keeper has; the instance manager, the lock file and
  // the high-availability adapter are added by whoever builds the keeper.
  Keeper(Config cfg, StorePtr store, exec::CommandFactoryPtr exec_factory, logger::LoggerPtr log,
         adapter::os::ManagerPtr osm, const core::Clock* clock = &core::RealClock());

  // The account whose home directory holds the password file (tests).
  Keeper& WithAccountLookup(AccountLookup lookup);

  std::shared_ptr<const Config> config() const;
  pgmanager::ManagerPtr pgm() const;
  // Replaces configuration and instance manager together.
  void setConfigAndManager(Config cfg, pgmanager::ManagerPtr pgm);
  const KLogPtr& log() const { return log_; }
  const RepGroup& rg() const { return rg_; }
  const StorePtr& store() const { return store_; }
  const adapter::os::ManagerPtr& osm() const { return osm_; }
  const exec::CommandFactoryPtr& execFactory() const { return execFactory_; }

  // ---- local state ----

  // A deep copy of the current local state.
  DBLocalState dbLocalStateCopy() const;
  // Writes "dbstate" atomically and only then makes a copy of the state
  // the current one; a failure leaves both file and state as they were.
  core::Error saveDBLocalState(const DBLocalState& state);

  // The exclusive lock of the keeper's directory: "lock", opened (created
  // 0644) and locked without waiting. The caller owns the open file.
  core::Result<adapter::os::FilePtr> fileLock(const Config& cfg);
  // The locked file, held from construction to the end of the keeper's run.
  void holdLockFile(adapter::os::FilePtr file) { lockFile_ = std::move(file); }
  // Closes the file, which releases the lock.
  void releaseLockFile() {
    if (lockFile_) (void)lockFile_->Close();
    lockFile_.reset();
  }

  // ---- errors ----

  void ResetErrors() { errs_->reset(); }
  // The errors younger than a minute, as the status document publishes them.
  std::vector<entities::keeper::Error> Errors() const { return errs_->read(); }

  // ---- access rules and connection sets ----

  std::vector<std::string> GenerateHBA(const ShardData& data, bool skip_configured) const;
  ConnParams GetLocalSUConnParams() const { return ConnSets(*config()).GetLocalSUConnParams(); }
  ConnParams GetLocalConnParams() const { return ConnSets(*config()).GetLocalConnParams(); }
  ConnParams GetLocalVelhaSuConnParams() const { return ConnSets(*config()).GetLocalVelhaSuConnParams(); }
  ConnParams GetLocalVelhaConnParams() const { return ConnSets(*config()).GetLocalVelhaConnParams(); }
  ConnParams GetVelhaConnParams(const std::string& host, const std::string& port) const {
    return ConnSets(*config()).GetVelhaConnParams(host, port);
  }
  // The connection sets of the current configuration, for an instance
  // manager built from it.
  pgmanager::ConnectInfoPtr connectInfo() const { return std::make_shared<ConnSets>(*config()); }

  // ---- password file ----

  // Makes the account's ".pgpass" hold the lines of the high-availability
  // replication user and of the superuser.
  core::Error ensurePgpassLine(const core::Context& ctx);

  // ---- shared flags ----

  bool prePromoteMode() const;
  void setPrePromoteMode(bool on);
  std::atomic<int64_t>& recoveryCounter() { return recoveryCounter_; }
  std::atomic<bool>& needFirstRestart() { return needFirstRestart_; }

 private:
  mutable std::shared_mutex cfgMu_;
  std::shared_ptr<const Config> cfg_;
  pgmanager::ManagerPtr pgm_;

  std::shared_ptr<KeeperErrors> errs_;
  KLogPtr log_;

  mutable std::shared_mutex mtx_;
  bool prePromoteMode_ = false;
  DBLocalState dbLocalState_;

  adapter::os::FilePtr lockFile_;
  StorePtr store_;
  RepGroup rg_;
  std::atomic<int64_t> recoveryCounter_{0};
  std::atomic<bool> needFirstRestart_{true};
  adapter::os::ManagerPtr osm_;
  exec::CommandFactoryPtr execFactory_;
  AccountLookup currentAccount_ = adapter::os::CurrentAccount;
};

}  // namespace vvz::keeper
