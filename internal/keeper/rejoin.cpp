// A follower or referee that its group's leader no longer counts.
//
// Such a keeper learns of a restore of its group from the restore settings
// in the shard document. A restore that began and ended between two of its
// steps leaves no such trace, but the restored leader starts as a group of
// one: its velha no longer counts this node, the instance can never stream
// from it again, and its data may hold a history the group no longer has.
// The keeper then does what it does for a restore it saw: it stops the
// instance, marks the local state as initialising and gives up its status
// document; the next step wipes the data directory and joins the leader
// anew.

#include "internal/core/context.h"
#include "internal/keeper/keeper.h"
#include "internal/tracing/span.h"

namespace vvz::keeper {

using namespace entities::keeper;  // NOLINT: the state texts

namespace {
constexpr auto kAskLeaderTimeout = core::Second * 5;
}  // namespace

std::pair<bool, core::Error> Keeper::joinAnewWhenNotAMember(const core::Context& ctx, const KeeperInfo& info,
                                                            VelhaGroup& velha) {
  const auto cfg = config();
  // The leader's keeper restores the group itself; a keeper that is still
  // initialising has nothing of the old group to lose.
  if (cfg->InitialRole == RoleLeader || info.State != KeeperStateNormal) return {false, {}};
  auto master = store_->GetMaster(ctx, rg_);
  if (!master || master->KeeperID == cfg->UID) return {false, {}};
  // Only the leader's own word counts: a node that cannot be asked, or that
  // does not lead, decides nothing. A leader's host cut off from this one
  // holds the step up for a few seconds at most.
  auto [actx, cancel] = core::WithTimeout(ctx, kAskLeaderTimeout);
  auto m = velha.GetVelhaMembership(actx, master->Address, master->Port, cfg->ID);
  cancel();
  if (!m) {
    log_->Debugw("cannot ask the group's leader for its members", "master", master->Address, "error", m.error());
    return {false, {}};
  }
  if (!m->Leads || m->Member) return {false, {}};

  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"repgroup", rg_.MarloName}, {"keeper", cfg->UID}, {"master", master->KeeperID}});
  log_->Warnw("the group's leader does not count this instance as a member, joining it anew", "master",
              master->Address, "keeper", master->KeeperID);
  if (auto err = pgm()->StopIfStarted(sctx, true)) {
    log_->Errorw("failed to stop pg instance", "error", err);
    return {false, span->SetError(err)};
  }
  DBLocalState initializing;
  initializing.Initializing = true;
  if (auto err = saveDBLocalState(initializing)) {
    log_->Errorw("failed to save db local state", "error", err);
    return {false, span->SetError(err)};
  }
  if (auto err = store_->DeleteKeeperInfo(sctx, rg_, cfg->UID)) {
    log_->Errorw("reset keeper info failed", "error", err);
    return {false, span->SetError(err)};
  }
  return {true, {}};
}

}  // namespace vvz::keeper
