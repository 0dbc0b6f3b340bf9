/*
 * Holds the state that the keeper's parallel jobs share and hands it out as snapshots, so no
 * caller works under a lock. Configuration and instance manager sit behind cfgMu_; the local
 * state, the pre-promote flag and the repointed term sit behind mtx_. Around that state it builds
 * the access rules, takes the directory lock and maintains the password file, reading users and
 * paths from the current configuration. A newly constructed keeper has no instance manager:
 * setConfigAndManager must run before pgm() is of use.
 */
#include "internal/keeper/keeper.h"

#include <fcntl.h>

#include "internal/adapter/os/atomic_write.h"
#include "internal/keeper/hba.h"
#include "internal/keeper/pgpass.h"
#include "internal/tracing/span.h"

namespace vvz::keeper {

// The initialisers depend on the order of declaration in the class: errs_ precedes log_, which
// uses it, and `log` is copied for log_ before daemonLog_ takes it over. In the body, `cfg` is
// read first and moved into cfg_ last.
Keeper::Keeper(Config cfg, StorePtr store, exec::CommandFactoryPtr exec_factory, logger::LoggerPtr log,
               adapter::os::ManagerPtr osm, const core::Clock* clock)
    : errs_(std::make_shared<KeeperErrors>(clock)),
      log_(std::make_shared<KLog>(log, errs_)),
      store_(std::move(store)),
      osm_(std::move(osm)),
      execFactory_(std::move(exec_factory)),
      daemonLog_(std::move(log)) {
  rg_.MarloName = cfg.RepGroup;
  rg_.StorePrefix = cfg.StorePrefix;
  velha_ = std::make_unique<adapter::velha::Adapter>(execFactory_, cfg.DataDir, cfg.DataDir + "/postgres");
  cfg_ = std::make_shared<const Config>(std::move(cfg));
  promoteInfo_ = ManagerPromoteInfo;
}

Keeper& Keeper::WithAccountLookup(AccountLookup lookup) {
  // An empty function is ignored, so currentAccount_ can be called without a check.
  if (lookup) currentAccount_ = std::move(lookup);
  return *this;
}

Keeper& Keeper::WithPromoteInfo(PromoteInfoFactory factory) {
  if (factory) promoteInfo_ = std::move(factory);
  return *this;
}

std::shared_ptr<const Config> Keeper::config() const {
  std::shared_lock lock(cfgMu_);
  return cfg_;
}

pgmanager::ManagerPtr Keeper::pgm() const {
  std::shared_lock lock(cfgMu_);
  return pgm_;
}

void Keeper::setConfigAndManager(Config cfg, pgmanager::ManagerPtr pgm) {
  // Built before the lock is taken, so readers wait only for the two assignments.
  auto next = std::make_shared<const Config>(std::move(cfg));
  std::unique_lock lock(cfgMu_);
  cfg_ = std::move(next);
  pgm_ = std::move(pgm);
}

DBLocalState Keeper::dbLocalStateCopy() const {
  std::shared_lock lock(mtx_);
  return dbLocalState_.DeepCopy();
}

core::Error Keeper::saveDBLocalState(const DBLocalState& state) {
  const std::string path = config()->DataDir + "/" + kDBStateFileName;
  // The file is written outside mtx_, so readers of the state do not wait for the disk.
  if (auto err = adapter::os::WriteFileAtomic(*osm_, path, 0600, EncodeDBLocalState(state))) return err;
  std::unique_lock lock(mtx_);
  // A deep copy, because callers go on changing their object: initializeLeader adds
  // InitPGParameters to it after the first save.
  dbLocalState_ = state.DeepCopy();
  return {};
}

core::Result<adapter::os::FilePtr> Keeper::fileLock(const Config& cfg) {
  const std::string path = cfg.DataDir + "/" + kLockFileName;
  auto file = osm_->OpenFile(path, O_RDWR | O_CREAT, 0644);
  if (!file) {
    return core::Fail(core::Errorw(file.error(), "cannot take exclusive lock on data dir {}: {}", core::Quote(path),
                                   file.error()));
  }
  // The lock counts, not the file: "lock" stays on disk after a release, so its mere presence does
  // not mean that a keeper is running.
  if (auto err = (*file)->Lock()) {
    (void)(*file)->Close();
    return core::Fail(core::Errorw(err, "cannot take exclusive lock on data dir {}: {}", core::Quote(path), err));
  }
  log_->Info("exclusive lock on data dir taken");
  return std::move(*file);
}

std::vector<std::string> Keeper::GenerateHBA(const ShardData& data, bool skip_configured) const {
  const auto cfg = config();
  // The qualifier is needed, since the member of the same name hides the free function. PostgreSQL
  // applies the first matching rule, so the users' lines take precedence over the velha lines
  // appended after them.
  auto lines = keeper::GenerateHBA(cfg->Users, data, skip_configured);
  auto velha = VelhaHBA(cfg->Users);
  lines.insert(lines.end(), velha.begin(), velha.end());
  return lines;
}

core::Error Keeper::ensurePgpassLine(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  (void)sctx;
  auto account = currentAccount_();
  if (!account) {
    log_->Errorw("failed to get current user", "error", account.error());
    return span->SetError(account.error());
  }
  const auto cfg = config();
  auto velha = entities::cluster::GetUser(cfg->Users, entities::cluster::VelhaReplicationUser);
  if (!velha) {
    log_->Errorw("failed to get Velha user", "error", velha.error());
    return span->SetError(velha.error());
  }
  auto su = entities::cluster::GetUserByGroup(cfg->Users, entities::cluster::UserGroupSU);
  if (!su) {
    log_->Errorw("failed to get SU user", "error", su.error());
    return span->SetError(su.error());
  }
  // Trailing slashes are cut: "/home/pg//" gives "/home/pg/.pgpass". The size check keeps a bare
  // "/" from becoming empty.
  std::string home = account->HomeDir;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  const std::string path = home + "/.pgpass";
  return span->SetError(EnsurePgpassFile(*osm_, path,
                                         {{velha->Name, velha->Password}, {su->Name, su->Password}}, *log_));
}

bool Keeper::prePromoteMode() const {
  std::shared_lock lock(mtx_);
  return prePromoteMode_;
}

// Changes the flag alone and does not wake the main step.
void Keeper::setPrePromoteMode(bool on) {
  std::unique_lock lock(mtx_);
  prePromoteMode_ = on;
}

int64_t Keeper::repointedTerm() const {
  std::shared_lock lock(mtx_);
  return repointedTerm_;
}

void Keeper::setRepointedTerm(int64_t term) {
  std::unique_lock lock(mtx_);
  repointedTerm_ = term;
}

}  // namespace vvz::keeper
