#pragma once
// The keeper of one PostgreSQL instance: its configuration, its instance
// manager, its local state and the records it shares between its jobs.
// The jobs run in parallel tasks: the configuration and the instance
// manager are swapped together under one lock, the local state and the
// pre-promote flag sit under another, the error ring has its own.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/adapter/os/account.h"
#include "internal/adapter/velha/velha.h"
#include "internal/adapter/os/manager.h"
#include "internal/core/channel.h"
#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/exec/command.h"
#include "internal/keeper/config.h"
#include "internal/keeper/conn_sets.h"
#include "internal/keeper/keeper_errors.h"
#include "internal/keeper/keeper_states.h"
#include "internal/keeper/klog.h"
#include "internal/keeper/local_state.h"
#include "internal/keeper/param_check.h"
#include "internal/keeper/pgmanager/manager.h"
#include "internal/keeper/pitr.h"
#include "internal/keeper/velha_node.h"
#include "internal/keeper/store.h"
#include "internal/logger/logger.h"

namespace vvz::keeper {

// The keeper's directory holds these two files.
inline constexpr const char* kLockFileName = "lock";
inline constexpr const char* kDBStateFileName = "dbstate";

using entities::keeper::KeeperState;
using entities::keeper::ParameterMap;

// What the pre-promote check needs of the instance manager.
class PromoteInfoGetter {
 public:
  virtual ~PromoteInfoGetter() = default;
  virtual core::Error DisablePrePromoteMode(const core::Context& ctx) = 0;
  virtual core::Result<entities::keeper::InstantStatus> GetVelhaStatus(const core::Context& ctx,
                                                                       int64_t node_id) = 0;
  virtual core::Result<bool> GetPrePromoteMode() = 0;
};
// The instance manager behind that view.
std::unique_ptr<PromoteInfoGetter> ManagerPromoteInfo(pgmanager::ManagerPtr pgm);

// Completes and checks a configuration before a keeper is built from it or
// takes it over; warnings go to the logger.
core::Error PreprocessParams(Config& cfg, logger::Logger& log);
// The parameters every instance runs with, from the shard's parameters.
ParameterMap mandatoryPGParameters(const std::optional<entities::shard::PGParameters>& params);
std::string walKeepSize(const std::optional<entities::shard::PGParameters>& params);

class Keeper : public std::enable_shared_from_this<Keeper> {
 public:
  // Checks the configuration, creates the keeper's directory, builds the
  // instance manager and takes the directory's lock.
  static core::Result<std::shared_ptr<Keeper>> NewKeeper(Config cfg, StorePtr store,
                                                         exec::CommandFactoryPtr exec_factory,
                                                         logger::LoggerPtr log, adapter::os::ManagerPtr osm);

  // Runs the main step, the status publication and the pre-promote check
  // until the context ends; then waits for them, stops the instance,
  // removes the keeper's entry from the table and releases the lock.
  void Start(const core::Context& ctx, std::shared_ptr<KeeperStates> states);
  // Takes over a changed configuration with a new instance manager; a
  // failure keeps the previous pair.
  core::Error ApplyConfig(Config cfg);

  using AccountLookup = std::function<core::Result<adapter::os::Account>()>;

  // The members every keeper has; the instance manager, the lock file and
  // the high-availability adapter are added by whoever builds the keeper.
  Keeper(Config cfg, StorePtr store, exec::CommandFactoryPtr exec_factory, logger::LoggerPtr log,
         adapter::os::ManagerPtr osm, const core::Clock* clock = &core::RealClock());

  // The account whose home directory holds the password file (tests).
  Keeper& WithAccountLookup(AccountLookup lookup);

  // What the pre-promote check and the repointing ask of the instance
  // manager, built anew from the current manager for each use (tests
  // wrap it to hold the check at a chosen moment).
  using PromoteInfoFactory = std::function<std::unique_ptr<PromoteInfoGetter>(pgmanager::ManagerPtr)>;
  Keeper& WithPromoteInfo(PromoteInfoFactory factory);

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

  // Empties the ring; the server's refusals of parameters stay while they
  // hold.
  void ResetErrors() { errs_->reset(); }
  // The errors younger than a minute, then the parameters the server
  // refuses, as the status document publishes them.
  std::vector<entities::keeper::Error> Errors() const;

  // ---- access rules and connection sets ----

  // The users' rules (GenerateHBA of hba.h), then the extension's own
  // (VelhaHBA).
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

  // ---- the keeper's work ----

  // One main step.
  core::Error tact(const core::Context& ctx);
  // Probes the instance and publishes its state.
  core::Error UpdateKeeperInfo(const core::Context& ctx, KeeperStates& states);
  // Logs velha's reason when it reports the instance in NODE_ERROR.
  void reportVelhaError(const core::Context& ctx, const entities::keeper::InstantState& state);
  // Follows the instance's leadership and its pre-promote mode into the
  // keeper's flag: set for a writable leader of a term this keeper has not
  // repointed for, and for a leader in pre-promote mode; never for an
  // instance that does not lead. A mode left on in an instance that does
  // not lead (an offer that came to nothing) is switched off when the next
  // check finds it so again.
  core::Error CheckPromoteMode(const core::Context& ctx, PromoteInfoGetter& getter);
  // Whether an unfinished initialisation or a pending restore ends the step.
  std::pair<bool, core::Error> HandleInitializationError(const core::Context& ctx, const ShardData& data,
                                                         DBLocalState state, const KeeperState& keeper_state);
  core::Error handleInitialization(const core::Context& ctx, const std::string& description,
                                   const std::function<core::Error(const core::Context&)>& init, KeeperInfo& info);
  core::Error initializeLeader(const core::Context& ctx, const ShardData& data);
  core::Error initializeFollower(const core::Context& ctx);
  core::Error initializeReferee(const core::Context& ctx);
  core::Error removeFollower(const core::Context& ctx, const std::string& host, const std::string& port);
  // Restores the leader from the shard's restore settings (state "pitr"),
  // then stores "normal" and removes the settings from the shard document.
  core::Error handlePITRState(const core::Context& ctx, ShardData& data, KeeperInfo& info);
  core::Error handlePITRState(const core::Context& ctx, ShardData& data, KeeperInfo& info, InitPITRManager& pgm,
                              VelhaGroup& velha);
  core::Error InitPITR(const core::Context& ctx, const ShardData& data, InitPITRManager& pgm);
  // Drops the restore settings from the stored shard document.
  core::Error removePITRConfig(const core::Context& ctx);
  // A follower or referee whose group's leader no longer counts it as a
  // member (the group was restored between two of its steps) stops its
  // instance and starts over as after a restore it saw; true ends the step.
  std::pair<bool, core::Error> joinAnewWhenNotAMember(const core::Context& ctx, const KeeperInfo& info,
                                                      VelhaGroup& velha);
  // A server that has been shutting down for longer than the keeper waits
  // is stopped fast; true ends the step (the server is shutting down).
  std::pair<bool, core::Error> endStuckShutdown(const core::Context& ctx);
  // How long a shutdown of the server may take before the keeper makes it
  // a fast one (30 s).
  void WithShutdownGrace(core::Duration grace) { shutdownGrace_ = grace; }
  // Sends a keeper whose data directory is empty back to its initial state.
  core::Error ReinitState(const core::Context& ctx);
  // Repoints the other groups' foreign servers at this instance while it
  // is the group's writable leader; clears the flag once every other
  // primary names it, or when the instance no longer leads.
  core::Error Promote(const core::Context& ctx);
  core::Error Promote(const core::Context& ctx, PromoteInfoGetter& getter);

  // ---- settings ----

  ParameterMap PreprocessPgParams(const core::Context& ctx, ParameterMap params) const;
  ParameterMap CreatePGParameters(const ShardData& data) const;
  // CreatePGParameters without the values the server refused
  // (param_check.h).
  ParameterMap WantedPGParameters(const ShardData& data);
  // Writes the configuration files with WantedPGParameters and starts the
  // instance; a start that fails with changed parameters is made once more
  // with the values postgresql.conf held before them.
  core::Error startInstance(const core::Context& ctx, const ShardData& data);
  // After a reload (or the first step after a start): reads what the
  // server refuses of its files, records it as errors and writes
  // postgresql.conf again without the refused values, those of before
  // taking their place, and reloads.
  void reviewFileSettings(const core::Context& ctx, bool reloaded, const entities::keeper::Parameters& before);
  core::Error updateConfig(const core::Context& ctx, const ShardData& data);
  core::Error updateVelhaConfig(const core::Context& ctx, const KeeperInfo& info);
  core::Error updateVelhaConfig(const core::Context& ctx, const KeeperInfo& info, VelhaGroup& velha);
  core::Error MinSyncStandbyUpdate(const core::Context& ctx, const ShardData& data);

  adapter::velha::Adapter& velha() { return *velha_; }

  // ---- shared flags ----

  bool prePromoteMode() const;
  void setPrePromoteMode(bool on);
  // Sets the flag and starts the next main step at once.
  void raisePromoteFlag(std::string_view why, int64_t term);
  void storePromoteFlag(bool on);
  // The velha term whose leadership of this instance has been repointed
  // for; -1 before the first repointing of this keeper.
  int64_t repointedTerm() const;
  void setRepointedTerm(int64_t term);
  std::atomic<int64_t>& recoveryCounter() { return recoveryCounter_; }
  std::atomic<bool>& needFirstRestart() { return needFirstRestart_; }

 private:
  mutable std::shared_mutex cfgMu_;
  std::shared_ptr<const Config> cfg_;
  pgmanager::ManagerPtr pgm_;

  std::shared_ptr<KeeperErrors> errs_;
  std::shared_ptr<RefusedParameters> refused_ = std::make_shared<RefusedParameters>();
  // A start since the last review of the files' settings, or a review that
  // failed.
  std::atomic<bool> fileSettingsUnreviewed_{true};
  KLogPtr log_;

  mutable std::shared_mutex mtx_;
  bool prePromoteMode_ = false;
  int64_t repointedTerm_ = -1;
  DBLocalState dbLocalState_;
  // Touched by the pre-promote check only: the previous check found the
  // mode on in an instance that does not lead.
  bool strayModeSeen_ = false;
  // Starts the next main step at once, when the flag is raised.
  core::Channel<bool> tactWake_{1};
  PromoteInfoFactory promoteInfo_;

  adapter::os::FilePtr lockFile_;
  // Lasting conditions the keeper reports: velha's rewind holding the data
  // directory (main step), velha's reason for NODE_ERROR (publication).
  Reminder velhaHold_;
  Reminder velhaError_;
  // When the main step first saw the server shutting down (unset: not so).
  std::optional<core::Time> shutdownSeen_;
  core::Duration shutdownGrace_ = core::Second * 30;
  StorePtr store_;
  RepGroup rg_;
  std::atomic<int64_t> recoveryCounter_{0};
  std::atomic<bool> needFirstRestart_{true};
  adapter::os::ManagerPtr osm_;
  exec::CommandFactoryPtr execFactory_;
  std::unique_ptr<adapter::velha::Adapter> velha_;
  // The daemon's logger, for instance managers built before ApplyConfig.
  logger::LoggerPtr daemonLog_;
  AccountLookup currentAccount_ = adapter::os::CurrentAccount;
};

}  // namespace vvz::keeper
