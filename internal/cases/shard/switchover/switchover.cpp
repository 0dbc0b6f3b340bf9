/*
 * Moves a shard's leadership by asking the extension on the group's connection, then checks who
 * leads. Exec finds the group and its primary, lets PickKeeper choose a follower from the keepers'
 * documents, sends the request, waits for a writable leader and has checkLeader compare that
 * leader with the choice. Everything before the request only reads, so an error up to there leaves
 * the group as it was; an error after it does not mean that the leader stayed.
 */
#include "internal/cases/shard/switchover/switchover.h"

#include <fmt/format.h>

#include "internal/entities/keeper/states.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::cases::shard::switchover {

namespace keeper = entities::keeper;

Case::Case(ClusterStorePtr store, std::string shard)
    : store_(std::move(store)), log_(logger::silent::New()), shard_(std::move(shard)) {}

Case& Case::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}

// An empty host is ignored, so it does not clear one set earlier; with none set, PickKeeper takes
// the first fit.
Case& Case::WithNewMaster(std::string host) {
  if (!host.empty()) newMaster_ = std::move(host);
  return *this;
}

core::Result<CasePtr> New(ClusterStorePtr store, std::string shard) {
  if (shard.empty()) return core::Fail(ErrShardNotSet);
  return std::make_shared<Case>(std::move(store), std::move(shard));
}

// Takes the first keeper that is a healthy follower with a fresh status and, if a host is given,
// listens on it. The order of the list decides between equals: with 2 unhealthy and 3 and 4
// healthy, an empty host gives 3. The keeper is returned as a copy.
core::Result<KeeperInfo> PickKeeper(const std::vector<KeeperInfo>& keepers, const std::string& host,
                                    const core::Clock& clock) {
  const KeeperInfo* stale = nullptr;
  for (const auto& k : keepers) {
    if (!k.PostgresState) continue;
    const auto& pg = *k.PostgresState;
    if (!pg.Healthy || pg.State != keeper::StateFollower) continue;
    if (!host.empty() && pg.ListenAddress != host) continue;
    if (!k.IsUpdated(clock)) {
      // The first otherwise fitting but stale keeper is kept only for the error text; the search
      // goes on, as a later one may be fresh.
      if (!stale) stale = &k;
      continue;
    }
    return k;
  }
  // Staleness is named only for a requested host. The error still wraps ErrNewMasterUnavailable,
  // so callers can test for that one in both cases.
  if (!host.empty() && stale) {
    return core::Fail(core::Errorw(ErrNewMasterUnavailable, "{}: the status of its keeper {} is stale (updated {})",
                                   ErrNewMasterUnavailable, stale->UID,
                                   stale->Updated.empty() ? std::string("never") : stale->Updated));
  }
  return core::Fail(host.empty() ? ErrNoStandbys : ErrNewMasterUnavailable);
}

namespace {

// "address:port" of a keeper's instance.
std::string Where(const KeeperInfo& k) {
  // Falls back to the UID, as a keeper without a PostgreSQL state has no address to show.
  if (!k.PostgresState) return k.UID;
  return k.PostgresState->ListenAddress + ":" + k.PostgresState->Port;
}

// A leader that no keeper document describes is still named by its number, such as "node 7".
std::string WhereID(const std::vector<KeeperInfo>& keepers, int64_t id) {
  for (const auto& k : keepers)
    if (k.ID == id) return Where(k);
  return fmt::format("node {}", id);
}

}  // namespace

// Compares node ids to decide success; addresses serve only the message. With 3 chosen and 1 still
// leading, the text says "still" if node 1's address and port are those of the old primary, and
// "now" if another node took over.
core::Error Case::checkLeader(const core::Context& ctx, pg::connect::Connect& conn, const KeeperInfo& chosen,
                              const Endpoint& old, const std::vector<KeeperInfo>& keepers) {
  int64_t leader = 0;
  // The leader is the row whose id equals its own leader_id. An error from the query or the scan
  // is returned before leader is used.
  if (auto err = conn.QueryRow(ctx, "SELECT id FROM velha.status_v WHERE id = leader_id").Scan(leader)) {
    log_->Errorw("read the group's leader", "error", err);
    return core::Errorw(err, "read the group's leader: {}", err);
  }
  if (leader == chosen.ID) return {};
  const std::string now = WhereID(keepers, leader);
  const std::string before = old.Address + ":" + old.Port;
  if (now == before) return core::Errorf("switchover to {} did not happen; primary is still {}", Where(chosen), now);
  return core::Errorf("switchover to {} did not happen; primary is now {}", Where(chosen), now);
}

core::Error Case::Exec(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"shard", shard_}, {"node", newMaster_}});

  auto group = store_->GetRepGroup(ctx, shard_);
  if (!group) {
    log_->Errorw("get rep group", "error", group.error());
    return span->SetError(group.error());
  }
  if (group->MarloName.empty()) {
    log_->Errorw("rep group not found", "error", ErrInvalidShardName.Text());
    return span->SetError(ErrInvalidShardName);
  }
  auto master = store_->GetMaster(ctx, *group);
  if (!master) {
    log_->Errorw("get master from rep group", "error", master.error());
    return span->SetError(core::Errorw(master.error(), "get cluster data error: {}", master.error()));
  }
  // Compared by address alone, without the port. This is a success with no request sent, and the
  // flag lets the case tell it from a real switchover.
  if (!newMaster_.empty() && newMaster_ == master->Address) {
    log_->Infof("{} is already master", newMaster_);
    alreadyPrimary_ = true;
    return {};
  }
  log_->Debugf("current keeper: {}", master->KeeperID);

  auto keepers = store_->GetKeepersInfo(ctx, *group);
  if (!keepers) {
    log_->Errorw("get keepers info", "error", keepers.error());
    return span->SetError(keepers.error());
  }
  // The choice is made from documents read once; the same list later gives the addresses in
  // checkLeader's messages.
  auto chosen = PickKeeper(*keepers, newMaster_);
  if (!chosen) return span->SetError(chosen.error());
  const int64_t id = chosen->ID;

  auto data = store_->GetClusterData(ctx);
  if (!data) {
    log_->Errorw("get cluster data", "error", data.error());
    return span->SetError(data.error());
  }
  auto conn = store_->GetVelhaConnection(ctx, *group, *data);
  if (!conn) {
    log_->Errorw("get connection to Velha", "error", conn.error());
    return span->SetError(conn.error());
  }
  // Closes the first connection on every return below. It is declared after ctx and so destroyed
  // before it, which keeps the reference valid.
  struct Closer {
    pg::connect::ConnectPtr c;
    const core::Context& ctx;
    ~Closer() { (void)c->Close(ctx); }
  } closer{*conn, ctx};

  // Two ways to fail: the query returns an error, or it runs and answers false. Both end here
  // without a wait.
  bool accepted = false;
  if (auto err = (*conn)->QueryRow(ctx, "select velha.set_leader($1)", {id}).Scan(accepted)) {
    log_->Errorw("set leader", "id", id, "error", err);
    return span->SetError(core::Errorw(err, "set leader: {}", err));
  }
  if (!accepted) return span->SetError(core::Errorf("can't set leader node {}", id));

  if (auto err = store_->WaitLeaderRWState(ctx, *data, {*group})) {
    log_->Errorw("wait leader rw state", "error", err);
    return span->SetError(err);
  }
  // The wait takes any writable leader: one that kept its place because
  // the chosen instance never took the offer (frozen, gone, a callback
  // failed) counts there too.
  auto after = store_->GetVelhaConnection(ctx, *group, *data);
  // The leader is read over a connection asked for after the wait, not over the one that carried
  // the request.
  if (!after) {
    log_->Errorw("get connection to Velha", "error", after.error());
    return span->SetError(after.error());
  }
  // The result is kept rather than returned at once, so that the second connection is closed
  // whether or not the check passed.
  auto checked = checkLeader(ctx, **after, *chosen, *master, *keepers);
  (void)(*after)->Close(ctx);
  return span->SetError(checked);
}

}  // namespace vvz::cases::shard::switchover
