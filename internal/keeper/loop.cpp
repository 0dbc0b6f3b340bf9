// The keeper's life: construction, the run with its three jobs, the main
// step that drives the instance towards what its shard document and layout
// entry ask for, and the pre-promote check.

#include "internal/cluster/errors.h"
#include "internal/core/task_group.h"
#include "internal/keeper/keeper.h"
#include "internal/keeper/repair/repair.h"
#include "internal/keeper/util/util.h"
#include "internal/keeper/velha_node.h"
#include "internal/tracing/span.h"

namespace vvz::keeper {
namespace {

using namespace entities::keeper;  // NOLINT: the state texts

constexpr auto kTactPause = core::Millisecond * 5000;
constexpr auto kPublishPause = core::Millisecond * 2500;
constexpr auto kPromoteCheckPause = core::Millisecond * 2500;
constexpr auto kDefaultDBWaitReady = core::Second * 60;

class ManagerPromote final : public PromoteInfoGetter {
 public:
  explicit ManagerPromote(pgmanager::ManagerPtr pgm) : pgm_(std::move(pgm)) {}
  core::Error DisablePrePromoteMode(const core::Context& ctx) override { return pgm_->DisablePrePromoteMode(ctx); }
  core::Result<InstantStatus> GetVelhaStatus(const core::Context& ctx, int64_t node_id) override {
    return pgm_->GetVelhaStatus(ctx, node_id);
  }
  core::Result<bool> GetPrePromoteMode() override { return pgm_->GetPrePromoteMode(); }

 private:
  pgmanager::ManagerPtr pgm_;
};

// The repair case's view of the instance manager and of the keeper.
class RepairPGM final : public repair::PGM {
 public:
  explicit RepairPGM(pgmanager::ManagerPtr pgm) : pgm_(std::move(pgm)) {}
  void SetHBA(std::vector<std::string> hba) override { pgm_->SetHBA(std::move(hba)); }
  void SetParameters(Parameters parameters) override { pgm_->SetParameters(std::move(parameters)); }
  core::Error StartTmpMerged(const core::Context& ctx) override { return pgm_->StartTmpMerged(ctx); }
  core::Error StopIfStarted(const core::Context& ctx, bool fast) override { return pgm_->StopIfStarted(ctx, fast); }

 private:
  pgmanager::ManagerPtr pgm_;
};

class RepairParams final : public repair::ParamCreator {
 public:
  explicit RepairParams(std::shared_ptr<Keeper> k) : k_(std::move(k)) {}
  Parameters CreatePGParameters(const ShardData& data) override { return k_->CreatePGParameters(data); }
  std::vector<std::string> GenerateHBA(const ShardData& data, bool flag) override {
    return k_->GenerateHBA(data, flag);
  }

 private:
  std::shared_ptr<Keeper> k_;
};

class RepairStore final : public repair::Store {
 public:
  explicit RepairStore(StorePtr s) : s_(std::move(s)) {}
  core::Result<KVPair> AtomicPutShardData(const core::Context& ctx, const RepGroup& group, const ShardData& data,
                                          const std::optional<KVPair>& previous) override {
    return s_->AtomicPutShardData(ctx, group, data, previous);
  }
  core::Result<std::pair<ShardData, KVPair>> GetShardData(const core::Context& ctx, const RepGroup& group) override {
    return s_->GetShardData(ctx, group);
  }

 private:
  StorePtr s_;
};

const entities::shard::ShardSpec& SpecOf(const ShardData& data) {
  static const entities::shard::ShardSpec kEmpty;
  return data.Cluster && data.Cluster->Spec ? *data.Cluster->Spec : kEmpty;
}

core::Duration DBWaitReady(const ShardData& data) {
  return SpecOf(data).DBWaitReadyTimeout.value_or(kDefaultDBWaitReady);
}

KeeperState InitStateOf(const InstantRole& role) {
  if (role == RoleLeader) return KeeperStateInitLeader;
  if (role == RoleFollower) return KeeperStateInitFollower;
  if (IsRefereeRole(role)) return KeeperStateInitReferee;
  return KeeperState();
}

}  // namespace

std::unique_ptr<PromoteInfoGetter> ManagerPromoteInfo(pgmanager::ManagerPtr pgm) {
  return std::make_unique<ManagerPromote>(std::move(pgm));
}

core::Result<std::shared_ptr<Keeper>> Keeper::NewKeeper(Config cfg, StorePtr store, exec::CommandFactoryPtr factory,
                                                        logger::LoggerPtr log, adapter::os::ManagerPtr osm) {
  if (cfg.DataDir.empty()) return core::Fail(core::New("data dir required"));
  if (!store) return core::Fail(core::New("invalid store"));
  if (!factory) return core::Fail(core::New("invalid exec factory"));
  if (cfg.RepGroup.empty()) return core::Fail(core::New("cluster name required"));
  if (!osm) return core::Fail(core::New("os manager is nil "));
  if (!log) return core::Fail(core::New("invalid logger"));
  if (auto err = PreprocessParams(cfg, *log)) {
    log->Errorw("failed to preprocess params", "error", err);
    return core::Fail(err);
  }
  if (auto err = osm->MkdirAll(cfg.DataDir, 0700)) {
    return core::Fail(core::Errorw(err, "cannot create data dir: {}", err));
  }
  auto k = std::shared_ptr<Keeper>(new Keeper(cfg, store, factory, log, osm));
  auto pgm = pgmanager::Manager::New(cfg.DataDir, k->connectInfo(), osm, factory, store->GetConnector(), cfg.Users);
  if (!pgm) return core::Fail(core::Errorw(pgm.error(), "init pgm error: {}", pgm.error()));
  (*pgm)->WithLogger(log);
  k->setConfigAndManager(cfg, *pgm);
  auto lock = k->fileLock(cfg);
  if (!lock) return core::Fail(lock.error());
  k->holdLockFile(std::move(*lock));
  return k;
}

core::Error Keeper::ApplyConfig(Config cfg) {
  if (auto err = PreprocessParams(cfg, *log_)) return err;
  if (cfg.DataDir.empty()) return core::New("data dir required");
  if (cfg.DataDir != config()->DataDir) return core::New("try to change DataDir");
  if (cfg.RepGroup.empty()) return core::New("cluster name required");
  auto pgm = pgmanager::Manager::New(cfg.DataDir, std::make_shared<ConnSets>(cfg), osm_, execFactory_,
                                     store_->GetConnector(), cfg.Users);
  if (!pgm) return core::Errorw(pgm.error(), "init pgm error: {}", pgm.error());
  (*pgm)->WithLogger(log_);
  setConfigAndManager(std::move(cfg), *pgm);
  return {};
}

void Keeper::Start(const core::Context& ctx, std::shared_ptr<KeeperStates> states) {
  log_->Info("start");
  (void)pgm()->StopIfStarted(ctx, true);
  {
    // Each job runs again a fixed pause after its previous run ended; the
    // three run beside each other. The group waits for all of them, so
    // nothing of this keeper works on the directory after the lock goes.
    core::TaskGroup jobs(ctx);
    auto self = shared_from_this();
    auto loop = [](const core::Context& jctx, core::Duration pause, const std::function<void()>& job) {
      while (!jctx.Done()) {
        job();
        if (jctx.Sleep(pause)) break;
      }
      return core::Error();
    };
    jobs.Go([&, self](const core::Context& jctx) {
      // The pause ends early when the pre-promote check raises the flag:
      // the other groups learn of a new primary without waiting a step.
      while (!jctx.Done()) {
        (void)self->tact(jctx);
        auto [wctx, cancel] = core::WithTimeout(jctx, kTactPause);
        (void)self->tactWake_.Recv(wctx);
        cancel();
      }
      return core::Error();
    });
    jobs.Go([&, self](const core::Context& jctx) {
      return loop(jctx, kPublishPause, [&] {
        if (auto err = self->UpdateKeeperInfo(jctx, *states)) {
          self->log_->Errorw("failed to update keeper info", "error", err);
        }
      });
    });
    jobs.Go([&, self](const core::Context& jctx) {
      return loop(jctx, kPromoteCheckPause, [&] {
        auto getter = self->promoteInfo_(self->pgm());
        (void)self->CheckPromoteMode(jctx, *getter);
      });
    });
    (void)jobs.Wait();
  }
  log_->Debug("stopping keeper process");
  auto [sctx, cancel] = core::Detached(ctx, core::Second * 120);
  if (auto err = pgm()->StopIfStarted(sctx, true)) log_->Errorw("failed to stop pg instance", "error", err);
  cancel();
  if (states) states->Delete(config()->Name);
  releaseLockFile();
}

std::pair<bool, core::Error> Keeper::HandleInitializationError(const core::Context& ctx, const ShardData& data,
                                                               DBLocalState state,
                                                               const KeeperState& keeper_state) {
  const auto& spec = SpecOf(data);
  const auto cfg = config();
  if (state.Initializing) {
    if (spec.PITRConfig && (keeper_state == KeeperStateInitFollower || keeper_state == KeeperStateInitReferee)) {
      log_->Info("waiting for leader recovery to be completed");
      return {true, {}};
    }
    log_->Warn("db failed to initialize");
    auto pgm = this->pgm();
    if (auto err = pgm->StopIfStarted(ctx, true)) {
      log_->Errorw("failed to stop pg instance", "error", err);
      return {false, err};
    }
    // A restore told to keep the data directory (it restores into what is
    // there) is tried again on that directory, not on an emptied one.
    const bool keep = spec.PITRConfig && spec.PITRConfig->DoNotRemovePgdata && cfg->InitialRole == RoleLeader;
    if (keep) {
      log_->Info("keeping the postgres data dir for the next restore attempt");
    } else if (auto err = pgm->RemoveAll(ctx)) {
      log_->Errorw("failed to remove the postgres data dir", "error", err);
      return {false, err};
    }
    if (auto err = saveDBLocalState(DBLocalState{})) {
      log_->Errorw("failed to save db local state", "error", err);
      return {false, err};
    }
    return {false, {}};
  }
  if (spec.PITRConfig) {
    if (cfg->InitialRole == RoleLeader) return {false, {}};
    DBLocalState initializing;
    initializing.Initializing = true;
    if (auto err = saveDBLocalState(initializing)) {
      log_->Errorw("failed to save db local state", "error", err);
      return {false, err};
    }
    if (auto err = store_->DeleteKeeperInfo(ctx, rg_, cfg->UID)) {
      log_->Errorw("reset keeper info failed", "error", err);
      return {false, err};
    }
    log_->Info("waiting for leader recovery to be completed");
    return {true, {}};
  }
  return {false, {}};
}

core::Error Keeper::handleInitialization(const core::Context& ctx, const std::string& description,
                                         const std::function<core::Error(const core::Context&)>& init,
                                         KeeperInfo& info) {
  if (auto err = ensurePgpassLine(ctx)) {
    log_->Errorw("create pgpass file", "error", err);
    return err;
  }
  if (auto err = init(ctx)) {
    log_->Errorw(fmt::format("failed to {}", description), "error", err);
    return err;
  }
  info.State = KeeperStateNormal;
  if (auto err = store_->PutKeeperInfo(ctx, rg_, config()->UID, info)) {
    log_->Errorw("save keeper info failed", "error", err);
    return core::Errorw(err, "save keeper info failed: {}", err);
  }
  ResetErrors();
  return {};
}

core::Error Keeper::ReinitState(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  const auto cfg = config();
  span->AddAttrs({{"repgroup", rg_.MarloName}, {"keeper", cfg->UID}});
  core::Error last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto got = store_->GetKeeperInfo(sctx, rg_, cfg->UID);
    if (!got) return span->SetError(got.error());
    auto [info, pair] = std::move(*got);
    if (auto s = InitStateOf(cfg->InitialRole); !s.empty()) info.State = s;
    auto put = store_->AtomicPutKeeperInfo(sctx, rg_, cfg->UID, info, pair);
    if (put) {
      log_->Debug("reinit keeper state success");
      return {};
    }
    last = put.error();
    log_->Errorw("reinit keeper state error", "error", last);
  }
  return span->SetError(last);
}

core::Error Keeper::tact(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  const auto cfg = config();
  auto pgm = this->pgm();
  span->AddAttrs({{"repgroup", rg_.MarloName}, {"keeper", cfg->UID}});
  log_->Debug("tact");

  // 1-4: the shard document, as this keeper sees it.
  auto got = store_->GetShardData(sctx, rg_);
  if (!got) {
    if (core::Is(got.error(), cluster::ErrNoData)) {
      log_->Info("no cluster data available, waiting for it to appear");
      return {};
    }
    log_->Errorw("retrieving cluster data", "error", got.error());
    return span->SetError(got.error());
  }
  ShardData data = std::move(got->first);
  if (data.FormatVersion != 1) {
    log_->Errorw("unsupported clusterdata format version", "version", data.FormatVersion);
    return span->SetError(core::New("unsupported cluster data format version"));
  }
  if (!data.Cluster) data.Cluster.emplace();
  if (!data.Cluster->Spec) data.Cluster->Spec.emplace();
  auto& spec = *data.Cluster->Spec;
  if (spec.PGParameters) spec.PGParameters = PreprocessPgParams(sctx, *spec.PGParameters);
  if (auto err = spec.Validate(sctx)) {
    log_->Errorw("cluster spec validation", "error", err);
    return span->SetError(core::Errorw(err, "cluster spec validation: {}", err));
  }
  if (!spec.SyncTimeout) spec.SyncTimeout = core::Duration();

  // 5-6: the guard of pg_hba.conf and a pending repair.
  pgm->WithDisablePgHBAWrite(spec.CertVersion);
  auto repair_now = util::CheckRepairMode(sctx, spec.RepairProcessed, cfg->UID);
  if (!repair_now) {
    log_->Errorw("check keeper repair mode error", "error", repair_now.error());
    return span->SetError(core::Errorw(repair_now.error(), "check keeper repair mode error: {}", repair_now.error()));
  }
  if (*repair_now) {
    auto rcase = repair::Case::NewCase(std::make_shared<RepairPGM>(pgm), std::make_shared<RepairStore>(store_),
                                       std::make_shared<RepairParams>(shared_from_this()));
    core::Error err = rcase ? core::Error() : rcase.error();
    if (rcase) {
      (*rcase)->WithLogger(log_);
      err = (*rcase)->Exec(sctx, cfg->UID, data, rg_);
    }
    if (err) {
      log_->Errorw("repair mode failed", "error", err);
      return span->SetError(core::Errorw(err, "repair mode failed: {}", err));
    }
    return {};
  }

  // 7-8: the status document. A document that names another address (or
  // none) is rewritten with this keeper's address; an initialised data
  // directory keeps its state, so nothing of it is wiped for the change.
  KeeperInfo info;
  auto doc = store_->GetKeeperInfo(sctx, rg_, cfg->UID);
  bool fresh = false;
  if (!doc) {
    if (!core::Is(doc.error(), cluster::ErrNoData)) return span->SetError(doc.error());
    fresh = true;
  } else {
    info = std::move(doc->first);
  }
  const bool moved = !fresh && (!info.PostgresState || info.PostgresState->ListenAddress != cfg->Address);
  if (fresh || moved) {
    bool keep_state = false;
    if (moved) {
      auto initialized = pgm->IsInitialized(sctx);
      keep_state = initialized && *initialized && !info.State.empty();
    }
    KeeperInfo next;
    next.ID = cfg->ID;
    next.UID = cfg->UID;
    next.ClusterUID = cfg->KorvaneClusterUUID;
    if (cfg->Priority) next.Priority = static_cast<int>(*cfg->Priority);
    PostgresState ps;
    if (keep_state && info.PostgresState) ps = *info.PostgresState;
    ps.ListenAddress = cfg->Address;
    ps.Port = cfg->PgPort;
    ps.VelhaPort = cfg->VelhaPort;
    if (!keep_state) ps.Healthy = false;
    next.PostgresState = ps;
    next.State = keep_state ? info.State : InitStateOf(cfg->InitialRole);
    if (moved) log_->Warnw("status document names another address, rewritten", "address", cfg->Address);
    if (auto err = store_->PutKeeperInfo(sctx, rg_, cfg->UID, next)) {
      log_->Errorw("save keeper info failed", "error", err);
      return span->SetError(core::Errorw(err, "save keeper info failed: {}", err));
    }
    info = std::move(next);
  }

  // 9-12: access rules, unfinished initialisations, the initialisers.
  pgm->SetHBA(GenerateHBA(data, false));
  auto [stop, ierr] = HandleInitializationError(sctx, data, dbLocalStateCopy(), info.State);
  if (ierr) return span->SetError(ierr);
  if (stop) return {};
  KeeperState state = info.State;
  if (state == KeeperStateNormal && spec.PITRConfig) state = KeeperStatePITR;
  core::Error init_err;
  if (state == KeeperStatePITR) {
    // Only the leader restores; the others wait for the restore settings to
    // go (HandleInitializationError above).
    return span->SetError(handlePITRState(sctx, data, info));
  } else if (state == KeeperStateInitLeader) {
    // A leader entry whose group already has a primary elsewhere (the entry
    // outlived a failover) joins that primary instead of founding a second
    // group under the same name.
    auto master = store_->GetMaster(sctx, rg_);
    if (master && master->KeeperID != cfg->UID) {
      log_->Warnw("the group has a primary already, joining it as follower", "master", master->Address,
                  "keeper", master->KeeperID);
      init_err = handleInitialization(
          sctx, "initialize follower", [this](const core::Context& c) { return initializeFollower(c); }, info);
    } else if (!master && !core::Is(master.error(), cluster::ErrMasterNotFound)) {
      log_->Errorw("get master", "shard", rg_.MarloName, "error", master.error());
      return span->SetError(master.error());
    } else {
      init_err = handleInitialization(
          sctx, "initialize leader", [this, &data](const core::Context& c) { return initializeLeader(c, data); },
          info);
    }
  } else if (state == KeeperStateInitReferee) {
    init_err = handleInitialization(
        sctx, "initialize referee", [this](const core::Context& c) { return initializeReferee(c); }, info);
  } else if (state == KeeperStateInitFollower) {
    init_err = handleInitialization(
        sctx, "initialize follower", [this](const core::Context& c) { return initializeFollower(c); }, info);
  }
  if (init_err) return span->SetError(init_err);

  span->AddAttrs({{"keeperState", info.State},
                  {"postgresHealthy", info.PostgresState ? info.PostgresState->Healthy : false},
                  {"postgresAddress", info.PostgresState ? info.PostgresState->ListenAddress : std::string()},
                  {"postgresPort", info.PostgresState ? info.PostgresState->Port : std::string()}});

  // 14-16: the instance itself.
  auto initialized = pgm->IsInitialized(sctx);
  if (!initialized) {
    log_->Errorw("failed to detect if instance is initialized", "error", initialized.error());
    return span->SetError(initialized.error());
  }
  if (!*initialized) {
    log_->Debugw("update tact db status", "initialized", false, "started", false);
    DBLocalState marked;
    marked.Initializing = true;
    if (auto err = saveDBLocalState(marked)) {
      log_->Errorw("failed to save db local state", "error", err);
      return span->SetError(err);
    }
    return span->SetError(ReinitState(sctx));
  }
  {
    auto velha = ManagerVelhaGroup(pgm);
    auto [rejoin, rerr] = joinAnewWhenNotAMember(sctx, info, *velha);
    if (rerr) return span->SetError(rerr);
    if (rejoin) return {};
  }
  auto started = pgm->IsStarted(sctx);
  if (!started) log_->Errorw("failed to retrieve instance status", "error", started.error());
  log_->Debugw("update tact db status", "initialized", true, "started", started && *started);
  pgm->SetParameters(WantedPGParameters(data));
  started = pgm->IsStarted(sctx);
  if (!started) {
    log_->Errorw("failed to retrieve instance status", "error", started.error());
    return span->SetError(started.error());
  }
  if (*started) {
    auto [stop, err] = endStuckShutdown(sctx);
    if (err || stop) return span->SetError(err);
  } else {
    shutdownSeen_.reset();
  }
  if (!*started) {
    // velha's rewind owns the directory while it rebuilds the instance:
    // the keeper starts nothing under it, and says why the instance is down.
    if (auto hold = pgm->VelhaHold()) {
      if (velhaHold_.Due(*hold)) log_->Errorw("the instance is being rebuilt by velha", "error", *hold);
      return {};
    }
    velhaHold_.Clear();
    // A leader that moved while it was down names its new address to its
    // followers before they look for it.
    if (auto err = VelhaNodeFiles(osm_, log_, pgm->DataDir()).MoveLeaderLine(*cfg)) {
      log_->Errorw("failed to update the group's member list", "error", err);
      return span->SetError(err);
    }
    if (auto err = startInstance(sctx, data)) {
      log_->Errorw("failed to start postgres", "error", err);
      return span->SetError(err);
    }
    auto err = IsRefereeRole(cfg->InitialRole) ? pgm->WaitRefereeReady(sctx, DBWaitReady(data))
                                               : pgm->WaitReady(sctx, DBWaitReady(data));
    if (err) {
      log_->Errorw("timeout waiting for instance to be ready", "error", err);
      return span->SetError(err);
    }
    // A started instance goes on to the configuration update in this
    // step: that update ends an initialisation, and a follower that has
    // just joined would otherwise be found "still initialising" by the
    // next step and wiped.
  }
  if (prePromoteMode()) {
    // A repointing that did not reach every other primary is tried again
    // by the next step; this one goes on, so a new primary's settings and
    // standbys are kept while a group it must repoint cannot be reached.
    span->AddAttrs({{"prePromoteMode", true}});
    if (auto err = Promote(sctx)) {
      log_->Errorw("failed to promote", "shard", rg_.MarloName, "id", cfg->UID, "error", err);
    }
  }
  if (auto err = updateConfig(sctx, data)) {
    log_->Errorw("update config", "error", err);
    return span->SetError(err);
  }
  if (auto err = updateVelhaConfig(sctx, info)) {
    log_->Errorw("update velha config", "error", err);
    return span->SetError(err);
  }
  if (auto err = MinSyncStandbyUpdate(sctx, data)) {
    log_->Errorw("update minSynchronousStandbys", "error", err);
    return span->SetError(err);
  }
  log_->Info("main tact end");
  return {};
}

std::pair<bool, core::Error> Keeper::endStuckShutdown(const core::Context& ctx) {
  auto pgm = this->pgm();
  if (!pgm->ShutdownPending()) {
    shutdownSeen_.reset();
    return {false, {}};
  }
  const core::Time now = core::RealClock().Now();
  if (!shutdownSeen_) shutdownSeen_ = now;
  const core::Duration waited = now.Sub(*shutdownSeen_);
  // A smart shutdown waits for every client.
  if (waited < shutdownGrace_) {
    log_->Infow("the server is shutting down", "waited", waited);
    return {true, {}};
  }
  // Its clients keep a smart shutdown waiting: the keeper ends it, and
  // starts the server again at its next step.
  log_->Warnw("the server's shutdown does not finish, stopping it fast", "waited", waited);
  shutdownSeen_.reset();
  if (auto err = pgm->Stop(ctx, true)) {
    log_->Errorw("failed to stop pg instance", "error", err);
    return {true, err};
  }
  return {true, {}};
}

core::Error Keeper::updateVelhaConfig(const core::Context& ctx, const KeeperInfo& info) {
  auto group = ManagerVelhaGroup(pgm());
  return updateVelhaConfig(ctx, info, *group);
}

core::Error Keeper::updateVelhaConfig(const core::Context& ctx, const KeeperInfo& info, VelhaGroup& velha) {
  return keeper::updateVelhaConfig(ctx, velha, *config(), info.ID, *log_);
}

core::Error Keeper::MinSyncStandbyUpdate(const core::Context& ctx, const ShardData& data) {
  auto group = ManagerVelhaGroup(pgm());
  return keeper::MinSyncStandbyUpdate(ctx, *group, *config(), SpecOf(data).MinSynchronousStandbys, *log_);
}

core::Error Keeper::CheckPromoteMode(const core::Context& ctx, PromoteInfoGetter& getter) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  const auto cfg = config();
  span->AddAttrs({{"repgroup", rg_.MarloName}, {"keeper", cfg->UID}});
  auto status = getter.GetVelhaStatus(sctx, cfg->ID);
  if (!status) {
    log_->Errorw("get velha state", "shard", rg_.MarloName, "id", cfg->ID, "error", status.error());
    return span->SetError(status.error());
  }
  if (status->State == StateReferee) return {};
  auto mode = getter.GetPrePromoteMode();
  if (!mode) {
    log_->Errorw("failed to check korvane.pre_promote_mode mode", "state", status->State, "error", mode.error());
    return span->SetError(mode.error());
  }
  // Every change of the group's primary, switchover or failover, gives
  // the new one a term of its own: whatever happened to the mode on the
  // way (a check that read the state just before velha's callback set
  // it, a mode cleared as stray), a writable leader of a term not yet
  // repointed for repoints. A keeper that starts on a leader checks once.
  const bool unrepointed = status->State == StateLeaderRW && status->Term != repointedTerm();
  if (unrepointed) raisePromoteFlag("leader of a term not repointed for yet", status->Term);
  if (!*mode) {
    strayModeSeen_ = false;
    if (!unrepointed) storePromoteFlag(false);
    return {};
  }
  if (IsLeaderState(status->State)) {
    strayModeSeen_ = false;
    for (int i = 0; i < 3; ++i) {
      if (auto err = sctx.Sleep(core::Second * 2)) {
        log_->Warn("operation cancelled");
        return span->SetError(err);
      }
      auto again = getter.GetPrePromoteMode();
      if (!again) {
        log_->Errorw("failed to check korvane.pre_promote_mode mode", "state", status->State, "error",
                     again.error());
        return span->SetError(again.error());
      }
      if (!*again) return {};
    }
    log_->Infow("set pre-promote mode", "state", status->State, "value", true);
    raisePromoteFlag("pre-promote mode", status->Term);
    return {};
  }
  if (status->State == InstantState("CANDIDATE") || status->State == InstantState("FOLLOWER_OFFERED")) {
    // On the way to leadership: the flag waits for the leader state.
    strayModeSeen_ = false;
    return {};
  }
  // The mode on in an instance that does not lead: velha's callback may
  // have set it a moment ago, before the instance showed its offer, or an
  // offer came to nothing. The next check finds out which; a standby is
  // never named as a primary for it.
  storePromoteFlag(false);
  if (!strayModeSeen_) {
    strayModeSeen_ = true;
    log_->Debugw("pre-promote mode on in an instance that does not lead", "state", status->State);
    return {};
  }
  strayModeSeen_ = false;
  if (auto err = getter.DisablePrePromoteMode(sctx)) return span->SetError(err);
  return {};
}

void Keeper::raisePromoteFlag(std::string_view why, int64_t term) {
  bool raised = false;
  {
    std::unique_lock lock(mtx_);
    raised = !prePromoteMode_;
    prePromoteMode_ = true;
  }
  if (!raised) return;
  log_->Infow("pre-promote mode updated", "value", true, "reason", why, "term", term);
  (void)tactWake_.TrySend(true);
}

void Keeper::storePromoteFlag(bool on) {
  std::unique_lock lock(mtx_);
  if (on != prePromoteMode_) log_->Infow("pre-promote mode updated", "value", on);
  prePromoteMode_ = on;
}

core::Error Keeper::Promote(const core::Context& ctx) {
  auto getter = promoteInfo_(pgm());
  return Promote(ctx, *getter);
}

core::Error Keeper::Promote(const core::Context& ctx, PromoteInfoGetter& getter) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  const auto cfg = config();
  // Only the group's writable leader is named to the others: an instance
  // that lost or handed over the leadership since the flag was raised
  // names nobody, and a leader that does not take writes yet waits.
  auto status = getter.GetVelhaStatus(sctx, cfg->ID);
  if (!status) {
    log_->Errorw("get velha state", "shard", rg_.MarloName, "id", cfg->ID, "error", status.error());
    return span->SetError(status.error());
  }
  if (status->State != StateLeaderRW) {
    if (!IsLeaderState(status->State)) {
      log_->Infow("not the group's leader: the other groups are not repointed", "state", status->State);
      setPrePromoteMode(false);
    }
    return {};
  }
  log_->Info("postgres is in pre-promote mode");
  auto groups = store_->GetRepGroups(sctx);
  if (!groups) {
    log_->Errorw("get repgroups", "error", groups.error());
    return span->SetError(groups.error());
  }
  std::map<int64_t, pgmanager::KorvaneMasters> masters;
  for (const auto& [id, group] : *groups) {
    if (group.MarloName == rg_.MarloName) continue;
    auto master = store_->GetMaster(sctx, group);
    if (!master) {
      if (core::Is(master.error(), cluster::ErrMasterNotFound)) continue;
      log_->Errorw("get master", "shard", group.MarloName, "error", master.error());
      return span->SetError(master.error());
    }
    masters[id] = {master->Address, master->Port};
  }
  std::vector<std::string> listed;
  for (const auto& [id, m] : masters) listed.push_back(fmt::format("{}:{}:{}", id, m.Host, m.Port));
  log_->Infow("replication groups masters", "masters", listed);
  log_->Infow("promote master", "shard", rg_.MarloName, "address", cfg->Address, "term", status->Term);
  if (auto err = pgm()->KorvanePromote(sctx, cfg->LumoPort, cfg->Address, masters)) {
    log_->Errorw("failed to promote instance", "error", err);
    return span->SetError(err);
  }
  std::unique_lock lock(mtx_);
  prePromoteMode_ = false;
  repointedTerm_ = status->Term;
  return {};
}

}  // namespace vvz::keeper
