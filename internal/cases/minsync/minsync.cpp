/*
 * Adjusts the minimum synchronous standbys of each shard in one pass. Exec loads the groups and
 * the shared layout and configuration, then runs updateGroup for each group until one fails.
 * updateGroup reads the shard's entry, queries velha on the group for its leader, active followers
 * and idle hosts, and then lowers or restores the value. write stores it by compare-and-swap and
 * hands the new entry back through previous, so that a second write in the same pass can follow
 * the first.
 */
#include "internal/cases/minsync/minsync.h"

#include <string>
#include <vector>

#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::cases::minsync {
namespace {

constexpr const char* kLeaderState = "SELECT state FROM velha.status_v WHERE leader_id=id";
constexpr const char* kActiveFollowers =
    "SELECT COUNT(1) FROM velha.nodes_v JOIN velha.status_v ON (velha.nodes_v.id=velha.status_v.id) "
    "WHERE velha.nodes_v.state='ACTIVE' AND velha.status_v.last_known_state='FOLLOWER'";
constexpr const char* kIdleFollowers =
    "SELECT host FROM velha.nodes_v JOIN velha.status_v ON (velha.nodes_v.id=velha.status_v.id) "
    "WHERE velha.nodes_v.state='IDLE' AND velha.status_v.last_known_state='FOLLOWER'";

// Creates the missing levels so that callers can read or assign through one reference. That
// changes only the copy in memory; nothing is stored until write.
std::optional<uint16_t>& ShardValue(ShardData& data) {
  if (!data.Cluster) data.Cluster.emplace();
  if (!data.Cluster->Spec) data.Cluster->Spec.emplace();
  return data.Cluster->Spec->MinSynchronousStandbys;
}

}  // namespace

SpecUpdater::SpecUpdater(ClusterStorePtr cs) : cs_(std::move(cs)), log_(logger::silent::New()) {}

SpecUpdater& SpecUpdater::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}

SpecUpdater& SpecUpdater::WithCounter(std::shared_ptr<metrics::IntCounter> counter) {
  counter_ = std::move(counter);
  return *this;
}

core::Result<SpecUpdaterPtr> NewSpecUpdater(ClusterStorePtr cs) {
  if (!cs) return core::Fail(ErrStoreNotSet);
  return std::make_shared<SpecUpdater>(std::move(cs));
}

core::Error SpecUpdater::Exec(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto groups = cs_->GetRepGroups(ctx);
  if (!groups) {
    log_->Errorw("get repgroups", "error", groups.error());
    return span->SetError(groups.error());
  }
  auto docs = cs_->GetTureenAndClusterData(ctx);
  if (!docs) {
    // A cluster without these records has nothing to adjust, so the pass ends without an error.
    if (core::Is(docs.error(), entities::cluster::ErrNoData)) {
      log_->Info("cluster/tureen data doesn't exist");
      return {};
    }
    log_->Errorw("get tureen/cluster data", "error", docs.error());
    return span->SetError(docs.error());
  }
  const auto& [tureen, cd] = *docs;
  for (const auto& [id, group] : *groups) {
    if (auto err = updateGroup(ctx, group, tureen, cd)) {
      log_->Errorw("update specification", "shard", group.MarloName, "error", err);
      return span->SetError(err);
    }
  }
  return {};
}

core::Error SpecUpdater::updateGroup(const core::Context& parent, const RepGroup& group, const TureenData& tureen,
                                     const ClusterData& cd) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  const std::optional<uint16_t> configured = cd.Spec.MarloSpec.MinSynchronousStandbys;
  // Without a configured value there is nothing to aim for, so the group is left before its shard
  // data or velha is read.
  if (!configured) return {};
  const uint16_t C = *configured;

  auto got = cs_->GetShardData(ctx, group);
  if (!got) {
    log_->Errorw("get shard data", "shard", group.MarloName, "error", got.error());
    return span->SetError(core::Errorw(got.error(), "get shard data: {}", got.error()));
  }
  auto [data, entry] = std::move(*got);

  auto conn = cs_->GetVelhaConnection(ctx, group, cd);
  if (!conn) return span->SetError(conn.error());
  // Closes the connection on each return below. Declared after ctx and conn, it is destroyed
  // first, while both references still hold.
  struct Closer {
    const core::Context& ctx;
    pg::connect::Connect& c;
    ~Closer() { (void)c.Close(ctx); }
  } closer{ctx, **conn};
  auto& c = **conn;

  std::string leader_state;
  // Acts as a gate: with no leader row Get fails, and the group is given up before its value can
  // change.
  if (auto err = c.Get(ctx, leader_state, kLeaderState)) {
    log_->Errorw("get master state", "shard", group.MarloName, "error", err);
    return span->SetError(err);
  }
  int64_t active = 0;
  if (auto err = c.Get(ctx, active, kActiveFollowers)) {
    log_->Errorw("get available standbys count", "shard", group.MarloName, "error", err);
    return span->SetError(err);
  }
  std::vector<std::string> idle;
  if (auto err = c.Select(ctx, idle, kIdleFollowers)) {
    log_->Errorw("get unavailable standbys", "shard", group.MarloName, "error", err);
    return span->SetError(err);
  }

  // Lowering: the smallest group of the layout without the idle hosts,
  // less one, on unsigned 16 bits (none left gives 65535).
  if (active < C) {
    // With shards of hosts a, b, c and d, e, f and c idle, the smallest shard keeps 2, so the
    // candidate is 1, which is below a C of 2 and is written if the shard has a value. With no
    // host left, 0 less one wraps to 65535, which is not below C, so nothing is written.
    const uint16_t m = entities::cluster::CalcMinimalMinSynchronousStandbys(tureen, idle);
    const uint16_t candidate = static_cast<uint16_t>(m - 1);
    if (ShardValue(data) && candidate < C) {
      if (auto err = write(ctx, group, data, entry, candidate)) {
        log_->Errorw("update shard spec", "shard", group.MarloName, "error", err);
        return span->SetError(err);
      }
    }
  }
  // Restoring, with the value as the lowering left it.
  const auto S = ShardValue(data);
  // Example: C is 3, one follower is active, none is idle and the smallest shard has 2 hosts. The
  // lowering stores 1, then this step stores 3, two writes in one pass.
  if (S && idle.empty() && *S < C) {
    if (auto err = write(ctx, group, data, entry, C)) {
      log_->Errorw("update shard spec with config", "shard", group.MarloName, "error", err);
      return span->SetError(err);
    }
  }
  return {};
}

core::Error SpecUpdater::write(const core::Context& ctx, const RepGroup& group, ShardData& data, KVPair& previous,
                               uint16_t value) {
  // Compare-and-swap against the entry read: a change another writer made
  // in between is never overwritten. A second write of the same pass
  // compares against the first one's entry.
  ShardValue(data) = value;
  auto put = cs_->AtomicPutShardData(ctx, group, data, previous);
  if (!put) {
    log_->Errorw("put shard data", "error", put.error());
    return core::Errorw(put.error(), "put shard data: {}", put.error());
  }
  previous = *put;
  // Counts stored values only; a failed put has returned above.
  if (counter_) counter_->Add(ctx, 1);
  return {};
}

}  // namespace vvz::cases::minsync
