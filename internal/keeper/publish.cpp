// The keeper's status publication: probe the instance, record its state in
// the daemon's table and in the keeper's status document.

#include "internal/cluster/errors.h"
#include "internal/keeper/keeper.h"
#include "internal/tracing/span.h"

namespace vvz::keeper {
namespace {
constexpr int kPublishAttempts = 5;
constexpr int64_t kRecoveryLimit = 5;
}  // namespace

// Called with the state velha has just reported. Any state other than NODE_ERROR clears the
// remembered reason, so that a later NODE_ERROR starts afresh.
void Keeper::reportVelhaError(const core::Context& ctx, const entities::keeper::InstantState& state) {
  if (state != entities::keeper::StateNodeError) {
    velhaError_.Clear();
    return;
  }
  // velha's reason, among the keeper's errors (and so in its status
  // document) for as long as the node stays so.
  auto why = pgm()->GetVelhaNodeError(ctx, config()->ID);
  // Failing to read the reason is only logged at debug level. The publication goes on with the
  // state alone, and the remembered reason is left as it was.
  if (!why) {
    log_->Debugw("cannot read velha's reason for NODE_ERROR", "error", why.error());
    return;
  }
  const std::string text = why->empty() ? "velha gives no reason" : *why;
  // Due decides whether this text is to be logged now, as the function runs again with each
  // publication that finds the node in the same state.
  if (velhaError_.Due(text)) log_->Errorw("velha reports the instance in NODE_ERROR", "error", text);
}

// Probes the instance once, then makes up to kPublishAttempts tries at laying the result over the
// stored document. A try reads the document again and hands the pair of that read to the put, so a
// retry builds on the current document and not on a stale copy.
core::Error Keeper::UpdateKeeperInfo(const core::Context& ctx, KeeperStates& states) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  const auto cfg = config();
  auto pgm = this->pgm();
  span->AddAttrs({{"repgroup", rg_.MarloName}, {"keeper", cfg->UID}});
  if (auto prev = states.Get(cfg->Name)) span->AddAttrs({{"keeperStates", prev->State}});

  entities::keeper::PostgresBinaryVersion version;
  // A failure here is only logged and the version keeps its default fields, while a failure of
  // either of the two probes below ends the call with nothing published.
  if (auto v = pgm->BinaryVersion(sctx)) {
    version.Maj = v->first;
    version.Min = v->second;
  } else {
    log_->Warnf("failed to get postgresql binary version: {}", v.error());
  }
  auto initialized = pgm->IsInitialized(sctx);
  if (!initialized) {
    log_->Errorw("failed to get postgres initialized state", "error", initialized.error());
    return span->SetError(
        core::Errorw(initialized.error(), "failed to get postgres initialized state: {}", initialized.error()));
  }
  // The state advances as the probes succeed: uninitialized, stopped, waiting for velha, then
  // whatever velha reports. If velha cannot be asked, it stays at StateWaitVelha and last_known
  // stays empty.
  entities::keeper::InstantState status = entities::keeper::StateUninitialized;
  bool started = false;
  std::string last_known;
  if (*initialized) {
    auto s = pgm->IsStarted(sctx);
    if (!s) {
      log_->Errorw("check postgres is started error", "error", s.error());
      return span->SetError(core::Errorw(s.error(), "check postgres is started error: {}", s.error()));
    }
    started = *s;
    status = entities::keeper::StateStopped;
    if (started) {
      status = entities::keeper::StateWaitVelha;
      if (auto v = pgm->GetVelhaStatus(sctx, cfg->ID)) {
        status = v->State;
        last_known = v->LastKnownState;
        // Has to come before Errors() is collected below, so that a reason found now can go out
        // with this same publication.
        reportVelhaError(sctx, status);
      } else {
        log_->Errorw("get Velha state", "error", v.error());
      }
    }
  }
  log_->Infow("get db state", "initialized", *initialized, "started", started, "velha", status);
  // Set before the store is touched, so the daemon's table has the new state even when the store
  // cannot be reached.
  states.Set(cfg->Name, {status, rg_.MarloName});

  core::Error last;
  for (int attempt = 0; attempt < kPublishAttempts; ++attempt) {
    if (auto err = sctx.Err()) return span->SetError(err);
    auto shard = store_->GetShardData(sctx, rg_);
    if (!shard) {
      // A missing shard document counts as success: nothing is published, and the caller gets no
      // error.
      if (core::Is(shard.error(), cluster::ErrNoData)) {
        log_->Info("no cluster data available, waiting for it to appear");
        return {};
      }
      log_->Errorw("retrieving cluster data", "error", shard.error());
      return span->SetError(shard.error());
    }
    // Each level is tested before the next is read, since the cluster, its spec and the PITR
    // settings may all be absent.
    const bool pitr = shard->first.Cluster && shard->first.Cluster->Spec && shard->first.Cluster->Spec->PITRConfig;
    auto doc = store_->GetKeeperInfo(sctx, rg_, cfg->UID);
    if (!doc) {
      // This function only updates an existing status document and never creates one, so without
      // one it ends quietly.
      if (core::Is(doc.error(), cluster::ErrNoData)) return {};
      log_->Errorw("get keeper info error", "error", doc.error());
      return span->SetError(core::Errorw(doc.error(), "get keeper info error: {}", doc.error()));
    }
    auto& [info, pair] = *doc;
    info.PostgresBinaryVersion = version;
    // An unset priority also removes one published earlier.
    info.Priority = cfg->Priority ? std::optional<int>(static_cast<int>(*cfg->Priority)) : std::nullopt;
    info.ClusterUID = cfg->KorvaneClusterUUID;
    // Only a missing part is created. An existing one is changed in place, so that its fields not
    // assigned below keep their values.
    if (!info.PostgresState) info.PostgresState.emplace();
    auto& ps = *info.PostgresState;
    ps.Healthy = started;
    // While the group has PITR settings, a recovery counter of 5 or more hides the probed state
    // behind the recovery error; at 4 the probed state still goes out.
    ps.State = (pitr && recoveryCounter_.load() >= kRecoveryLimit) ? entities::keeper::StateRecoveryError : status;
    ps.PGParameters = pgm->CurParameters();
    ps.VelhaPort = cfg->VelhaPort;
    // Written only when velha gave a value, so a stopped instance keeps the last state known from
    // before.
    if (!last_known.empty()) ps.LastKnownState = entities::keeper::InstantState(last_known);
    info.Errors = Errors();
    auto put = store_->AtomicPutKeeperInfo(sctx, rg_, cfg->UID, info, pair);
    if (put) return {};
    log_->Errorw("update keeper info failed", "error", put.error());
    last = core::Errorw(put.error(), "update keeper info failed: {}", put.error());
    // Only a failed put is retried; failed reads have returned above. There is no wait after the
    // last try, so five failures sleep four times for a second.
    if (attempt + 1 < kPublishAttempts) {
      if (auto err = sctx.Sleep(core::Second)) return span->SetError(err);
    }
  }
  return span->SetError(last);
}

}  // namespace vvz::keeper
