/*
 * Removes one replica from a shard's replication group, refusing when the node is the master or
 * the last keeper. NewRmCase checks the arguments, the With methods adjust the case, and Exec
 * works in a fixed order: checks first, then it saves the layout without the node, waits for the
 * node's daemon and for the leader, and last drops the node from the Velha cluster. Failures
 * before the save leave the stored layout untouched; later ones don't undo it. Force softens the
 * standby check and the daemon wait, but not the master check.
 */
#include "internal/cases/shard/replica/rm/rm.h"

#include <fmt/format.h>

#include "internal/entities/keeper/states.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"
#include "internal/waiting/waiting.h"

namespace vvz::cases::shard::replica::rm {

namespace keeper = entities::keeper;

namespace {

// A keeper without a Postgres state counts as no leader; a read-only leader counts as one.
bool IsLeader(const KeeperStatus& k) {
  return k.PostgresState &&
         (k.PostgresState->State == keeper::StateLeaderRW || k.PostgresState->State == keeper::StateLeaderRO);
}

}  // namespace

RmCase::RmCase(ClusterStorePtr store, RezaradiPtr client, std::string shard, std::string node)
    : clusterStore_(std::move(store)),
      shard_(std::move(shard)),
      node_(std::move(node)),
      log_(logger::silent::New()),
      rezaradiClient_(std::move(client)) {}

RmCase& RmCase::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}
RmCase& RmCase::WithForce(bool force) {
  force_ = force;
  return *this;
}
RmCase& RmCase::WithYes(bool yes) {
  yes_ = yes;
  return *this;
}
// Null selects the real clock, since primaryCheck dereferences clock_ without a test. A clock
// passed in isn't owned and must outlive its use by the case.
RmCase& RmCase::WithClock(const core::Clock* clock) {
  clock_ = clock ? clock : &core::RealClock();
  return *this;
}
RmCase& RmCase::WithStandbyCheckTimeout(core::Duration d) {
  if (d > core::Duration()) standbyCheck_ = d;
  return *this;
}

core::Result<RmCasePtr> NewRmCase(ClusterStorePtr store, RezaradiPtr client, std::string shard, std::string node) {
  if (!store) return core::Fail(core::Errorw(ErrInvalidParam, "cluster store not set: {}", ErrInvalidParam));
  if (!client) return core::Fail(core::Errorw(ErrInvalidParam, "rezaradi client not set: {}", ErrInvalidParam));
  if (shard.empty()) return core::Fail(core::Errorw(ErrInvalidParam, "shard not set: {}", ErrInvalidParam));
  if (node.empty()) return core::Fail(core::Errorw(ErrInvalidParam, "node not set: {}", ErrInvalidParam));
  return std::make_shared<RmCase>(std::move(store), std::move(client), std::move(shard), std::move(node));
}

// Looks the node up by uid; an empty error lets the removal go on, also when no keeper has that
// uid. A leader with fresh info is refused at once. A leader with outdated info passes only if
// another keeper is a leader with fresh info: with uid 1 a stale leader and uid 2 a fresh one, uid
// 1 may go, but with uid 2 a plain replica it is refused.
core::Error RmCase::primaryCheck(const std::vector<KeeperStatus>& keepers, int uid) {
  const KeeperStatus* self = nullptr;
  for (const auto& k : keepers) {
    if (k.ID == uid) {
      self = &k;
      break;
    }
  }
  if (!self) return {};
  if (!IsLeader(*self)) {
    log_->Infof("node {} role {}", node_, self->PostgresState ? self->PostgresState->State.String() : std::string());
    return {};
  }
  if (self->IsUpdated(*clock_)) {
    log_->Errorw("node is master", "node", node_);
    log_->Errorw("you should make switchover before removing node", "node", node_);
    return core::Errorf("node {} is master", node_);
  }
  for (const auto& k : keepers) {
    if (&k == self) continue;
    if (IsLeader(k) && k.IsUpdated(*clock_)) {
      log_->Debugw("node is not considered master since another updated leader exists", "node", node_);
      return {};
    }
  }
  log_->Errorw("node is master (info outdated) and no updated leader found", "node", node_);
  log_->Errorw("you should make switchover before removing node", "node", node_);
  return core::Errorf("node {} is master", node_);
}

// Calls velha.remove_node once a second until it returns true. Connection errors, query errors and
// a false result only set the message, so the wait has no end of its own: it lasts until ctx ends,
// and Exec passes its context here without adding a time limit, forced or not.
core::Error RmCase::removeFromVelha(const core::Context& ctx, const RepGroup& group, const ClusterData& data,
                                    int uid) {
  auto task = waiting::NewTask([] { return std::string("remove node from Velha cluster"); },
                               [this, &group, &data, uid](const core::Context& c) {
                                 waiting::TactResult r;
                                 auto conn = clusterStore_->GetVelhaConnection(c, group, data);
                                 if (!conn) {
                                   r.message = conn.error().Text();
                                   return r;
                                 }
                                 bool removed = false;
                                 auto err = (*conn)->QueryRow(c, "select velha.remove_node($1)", {uid}).Scan(removed);
                                 (void)(*conn)->Close(c);
                                 if (err) {
                                   r.message = fmt::format("remove node: {}", err.Text());
                                   return r;
                                 }
                                 if (removed) {
                                   r.done = true;
                                   r.message = "remove node from velha cluster success";
                                   return r;
                                 }
                                 r.message = "removing node in process";
                                 return r;
                               });
  return waiting::New()
      .WithCheckInterval(std::chrono::seconds(1))
      .WithLogger(log_)
      .WithIndicatorLevels({"debug"})
      .WithTask(task)
      .Start(ctx);
}

core::Error RmCase::Exec(const core::Context& parent) {
  if (node_.empty()) return core::New("node is empty");
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"shard", shard_}, {"node", node_}});

  auto docs = clusterStore_->GetTureenAndClusterData(ctx);
  if (!docs) {
    log_->Errorw("get tureen/cluster data", "error", docs.error());
    return span->SetError(docs.error());
  }
  auto& [layout, data] = *docs;

  // The configured minimum must not exceed count. With count 1, a setting of 2 is refused and 1
  // passes; with count 0, an explicit 0 passes but an unset value is refused.
  const uint16_t count = entities::cluster::CalcMinimalMinSynchronousStandbys(layout, {node_});
  const auto& m = data.Spec.MarloSpec.MinSynchronousStandbys;
  if ((m && *m > count) || (!m && count == 0)) {
    return span->SetError(core::Errorf("require set minSynchronousStandbys = {}", count));
  }

  auto group = clusterStore_->GetRepGroup(ctx, shard_);
  if (!group) return span->SetError(group.error());

  if (!layout.CheckNodeInRepGroup(shard_, node_)) {
    return span->SetError(core::Errorf("node {} not found in {}", node_, shard_));
  }
  log_->Infof("node {} found in {}", node_, shard_);
  if (group->Status != entities::cluster::RepGroupStatusReady) return ErrNotReady;
  log_->Debugw("picked repgroup to rm replica", "shard", shard_);

  int entries = 0;
  for (const auto& [host, nl] : layout.Layout) {
    for (const auto& k : nl.Keepers) entries += k.Id.RepGroup == shard_;
  }
  const int repfactor = layout.Spec.Repfactor.value_or(0);
  // entries still includes the node being removed, and one more is taken off for the master, so
  // entries - 2 is the number of replicas left. With 3 entries and a factor of 2, 1 < 2 warns; the
  // removal goes on all the same.
  if (entries - 2 < repfactor) {
    log_->Warnf("replication factor is {}, removing node {} repgroup {} breaks replication policy", repfactor, node_,
                shard_);
  }

  auto entry = layout.Keeper(node_, shard_);
  if (!entry) return span->SetError(entry.error());
  // Taken now because RemoveKeeper drops the entry from layout, while the Velha call at the end
  // still needs the uid.
  const int uid = entry->Id.Uid;

  auto keepers = clusterStore_->GetKeepersInfo(ctx, *group);
  if (!keepers) return span->SetError(keepers.error());
  if (keepers->size() < 2) {
    log_->Errorf("node {} is the last keeper in repgroup {}", node_, shard_);
    return span->SetError(ErrLastKeeper);
  }
  if (auto err = primaryCheck(*keepers, uid)) return span->SetError(err);

  auto connstr = common::GetConnectionString(ctx, *clusterStore_, *group, data, node_);
  if (!connstr) {
    // Having no standby string for the node just means there is no live standby to check, so the
    // removal goes on; other look-up errors stop it, even when forced.
    if (!core::Is(connstr.error(), common::ErrNoValidConnstr)) return span->SetError(connstr.error());
  } else {
    auto [checkCtx, cancel] = core::WithTimeout(ctx, standbyCheck_);
    auto err = common::CheckPostgresMode(checkCtx, *clusterStore_, log_, *connstr, node_);
    cancel();
    // The check's own time-out lets the removal go on; an interrupt or any
    // other failure stops it unless forced.
    const bool timedOut = err && !ctx.Err() && core::Is(err, core::ErrDeadlineExceeded);
    if (err && !timedOut && !force_) return span->SetError(err);
  }

  if (auto err = layout.RemoveKeeper(node_, shard_)) return span->SetError(err);
  if (auto err = clusterStore_->PutTureenData(ctx, layout)) {
    return span->SetError(core::Errorw(err, "failed to save tureen data in store: {}", err));
  }

  {
    // Forced, the daemon gets 10 seconds instead of 24 hours, and an error is let pass. Unforced,
    // only this wait's own time-out is; ctx.Err() tells it apart from the caller's context ending,
    // which stops the removal.
    auto [waitCtx, cancel] = core::WithTimeout(ctx, force_ ? std::chrono::seconds(10) : std::chrono::hours(24));
    auto err = rezaradiClient_->WaitRezaradiApplyConfig(waitCtx, node_, clusterStore_->GetClusterName(),
                                                        layout.ClusterUUID, true);
    cancel();
    const bool timedOut = err && !ctx.Err() && core::Is(err, core::ErrDeadlineExceeded);
    if (err && !timedOut && !force_) return span->SetError(err);
  }

  if (auto err = clusterStore_->WaitLeaderRWState(ctx, data, {*group})) return span->SetError(err);
  if (auto err = removeFromVelha(ctx, *group, data, uid)) return span->SetError(err);

  log_->Infow("replica node successfully removed", "node", node_, "shard", shard_);
  return {};
}

}  // namespace vvz::cases::shard::replica::rm
