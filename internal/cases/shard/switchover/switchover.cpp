#include "internal/cases/shard/switchover/switchover.h"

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

Case& Case::WithNewMaster(std::string host) {
  if (!host.empty()) newMaster_ = std::move(host);
  return *this;
}

core::Result<CasePtr> New(ClusterStorePtr store, std::string shard) {
  if (shard.empty()) return core::Fail(ErrShardNotSet);
  return std::make_shared<Case>(std::move(store), std::move(shard));
}

core::Result<KeeperInfo> PickKeeper(const std::vector<KeeperInfo>& keepers, const std::string& host) {
  for (const auto& k : keepers) {
    if (!k.PostgresState) continue;
    const auto& pg = *k.PostgresState;
    if (!pg.Healthy || pg.State != keeper::StateFollower) continue;
    if (!host.empty() && pg.ListenAddress != host) continue;
    return k;
  }
  return core::Fail(host.empty() ? ErrNoStandbys : ErrNewMasterUnavailable);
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
  if (!newMaster_.empty() && newMaster_ == master->Address) {
    log_->Infof("{} is already master", newMaster_);
    return {};
  }
  log_->Debugf("current keeper: {}", master->KeeperID);

  auto keepers = store_->GetKeepersInfo(ctx, *group);
  if (!keepers) {
    log_->Errorw("get keepers info", "error", keepers.error());
    return span->SetError(keepers.error());
  }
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
  struct Closer {
    pg::connect::ConnectPtr c;
    const core::Context& ctx;
    ~Closer() { (void)c->Close(ctx); }
  } closer{*conn, ctx};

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
  return {};
}

}  // namespace vvz::cases::shard::switchover
