#pragma once
// The synchronous-standby adjustment: keeps each shard's minimum number of
// synchronous standbys in line with the followers velha reports as able to
// answer. A shard with fewer active followers than the cluster's
// configured value gets a lower value; once it has no idle follower again
// the configured value comes back. The node daemon's min-sync monitor runs
// one pass per tick.
//
//   auto u = minsync::NewSpecUpdater(minsync::FromClusterStore(cs));
//   (*u)->WithLogger(log).WithCounter(counter);
//   auto err = (*u)->Exec(ctx);

#include <memory>
#include <optional>
#include <utility>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/layout.h"
#include "internal/entities/cluster/records.h"
#include "internal/entities/cluster/spec.h"
#include "internal/entities/cluster/repgroup.h"
#include "internal/entities/shard/shard_data.h"
#include "internal/entities/store/store.h"
#include "internal/logger/logger.h"
#include "internal/metrics/meter.h"
#include "internal/pg/connect/connect.h"

namespace vvz::cases::minsync {

using entities::cluster::ClusterData;
using entities::cluster::RepGroup;
using entities::cluster::RepGroups;
using entities::cluster::TureenData;
using entities::shard::ShardData;
using entities::store::KVPair;

inline const core::Error ErrStoreNotSet = core::Sentinel("store not set");

// What the adjustment needs of the cluster store.
class ClusterStore {
 public:
  virtual ~ClusterStore() = default;
  virtual core::Result<RepGroups> GetRepGroups(const core::Context& ctx) = 0;
  virtual core::Result<std::pair<TureenData, ClusterData>> GetTureenAndClusterData(const core::Context& ctx) = 0;
  virtual core::Result<std::pair<ShardData, KVPair>> GetShardData(const core::Context& ctx, const RepGroup& group) = 0;
  virtual core::Result<KVPair> AtomicPutShardData(const core::Context& ctx, const RepGroup& group,
                                                  const ShardData& data, const std::optional<KVPair>& previous) = 0;
  virtual core::Result<pg::connect::ConnectPtr> GetVelhaConnection(const core::Context& ctx, const RepGroup& group,
                                                                   const ClusterData& data) = 0;
};
using ClusterStorePtr = std::shared_ptr<ClusterStore>;

class SpecUpdater {
 public:
  explicit SpecUpdater(ClusterStorePtr cs);
  SpecUpdater& WithLogger(logger::LoggerPtr log);
  SpecUpdater& WithCounter(std::shared_ptr<metrics::IntCounter> counter);

  // One pass over every replication group; the first failing group ends
  // it with its error.
  core::Error Exec(const core::Context& ctx);

 private:
  core::Error updateGroup(const core::Context& ctx, const RepGroup& group, const TureenData& tureen,
                          const ClusterData& cd);
  core::Error write(const core::Context& ctx, const RepGroup& group, ShardData& data, KVPair& previous,
                    uint16_t value);

  ClusterStorePtr cs_;
  std::shared_ptr<metrics::IntCounter> counter_;
  logger::LoggerPtr log_;
};
using SpecUpdaterPtr = std::shared_ptr<SpecUpdater>;

// Fails with ErrStoreNotSet without a store; the updater logs nothing and
// counts nothing until told.
core::Result<SpecUpdaterPtr> NewSpecUpdater(ClusterStorePtr cs);

}  // namespace vvz::cases::minsync
