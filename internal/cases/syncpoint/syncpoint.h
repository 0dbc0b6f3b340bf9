#pragma once
// One cluster-wide syncpoint on demand: the sharding extension's commit
// sequence number with every group's WAL position, put first in the
// stored list of recent syncpoints. The node daemon's sync-point monitor
// runs it under its store lock, so one daemon at a time records them.
//
//   syncpoint::Command cmd{syncpoint::FromClusterStore(cs), log};
//   auto err = cmd.Exec(ctx);

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/records.h"
#include "internal/entities/cluster/repgroup.h"
#include "internal/entities/cluster/spec.h"
#include "internal/logger/logger.h"
#include "internal/pg/connect/connect.h"

namespace vvz::cases::syncpoint {

using entities::cluster::ClusterData;
using entities::cluster::RepGroup;
using entities::cluster::RepGroups;
using entities::cluster::Syncpoint;

inline const core::Error ErrNullSyncpoint = core::Sentinel("got null syncpoint lsn or csn");
inline const core::Error ErrNoRepGroups = core::Sentinel("no replication group to create a syncpoint on");
inline constexpr int kDefaultLimit = 60;

// What the command needs of the cluster store.
class ClusterStore {
 public:
  virtual ~ClusterStore() = default;
  virtual core::Result<ClusterData> GetClusterData(const core::Context& ctx) = 0;
  virtual core::Result<pg::connect::ConnectPtr> GetConnection(const core::Context& ctx, const RepGroup& group,
                                                              const ClusterData& data) = 0;
  virtual core::Result<RepGroups> GetRepGroups(const core::Context& ctx) = 0;
  // The store's "no data" when there is no list yet.
  virtual core::Result<std::vector<Syncpoint>> GetSyncpoints(const core::Context& ctx) = 0;
  virtual core::Error PutSyncpoints(const core::Context& ctx, const std::vector<Syncpoint>& syncpoints) = 0;
};
using ClusterStorePtr = std::shared_ptr<ClusterStore>;

struct Command {
  ClusterStorePtr cs;
  logger::LoggerPtr log;

  core::Error Exec(const core::Context& ctx) const;
};

// The extension's list of (group id, LSN) pairs in the server's array
// text form, "{\"(1,0/3000060)\",\"(2,0/3000110)\"}", as group id to LSN.
core::Result<std::map<int, std::string>> parseSyncPointLSNs(const core::Context& ctx, std::string_view text,
                                                            const logger::LoggerPtr& log);

}  // namespace vvz::cases::syncpoint
