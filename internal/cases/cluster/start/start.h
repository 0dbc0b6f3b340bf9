#pragma once
// Cluster start: every layout entry loses its stopped mark, the layout is
// saved whole, and the case waits until each host's daemon runs all of its
// host's instances and then until every group's primary takes writes.
// Works outside the command frame too (the restore from backups runs it):
// all it needs is the store, a node-daemon client and a logger.
//
//   start::Case c(start::NewClusterView(store), daemons);
//   c.WithLogger(log);
//   auto err = c.Exec(ctx);

#include <memory>
#include <string>
#include <string_view>

#include "internal/cases/node/marks/marks.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/layout.h"
#include "internal/entities/cluster/repgroup.h"
#include "internal/entities/cluster/spec.h"
#include "internal/logger/logger.h"

namespace vvz::cases::clusterstart {

using entities::cluster::ClusterData;
using entities::cluster::RepGroup;
using entities::cluster::RepGroups;
using entities::cluster::TureenData;

inline const core::Error ErrNodesNotFound = core::Sentinel("nodes not found");

// The cluster store as the start uses it.
class Cluster {
 public:
  virtual ~Cluster() = default;
  virtual core::Result<ClusterData> GetClusterData(const core::Context& ctx) = 0;
  virtual std::string GetClusterName() const = 0;
  virtual core::Result<TureenData> GetTureenData(const core::Context& ctx) = 0;
  virtual core::Result<RepGroups> GetRepGroups(const core::Context& ctx) = 0;
  virtual core::Error PutTureenData(const core::Context& ctx, const TureenData& layout) = 0;
  virtual core::Error WaitRepGroupGoingOnline(const core::Context& ctx, const ClusterData& data,
                                              const RepGroup& group, std::string_view checkQuery) = 0;
};
using ClusterPtr = std::shared_ptr<Cluster>;

// The node-daemon client as the start uses it (GetStatus only).
using RezaradiClient = node::marks::RezaradiClient;
using RezaradiClientPtr = node::marks::RezaradiClientPtr;

class Case {
 public:
  Case(ClusterPtr cs, RezaradiClientPtr client);
  // A null logger keeps the current one.
  Case& WithLogger(logger::LoggerPtr log);
  // The pause between two polls of the daemons (tests shorten it).
  Case& WithWaitInterval(core::Duration d);
  core::Error Exec(const core::Context& ctx);

 private:
  core::Error waitingClusterStart(const core::Context& ctx, const TureenData& layout, const ClusterData& data,
                                  const RepGroups& groups);

  logger::LoggerPtr log_;
  ClusterPtr cs_;
  RezaradiClientPtr client_;
  core::Duration interval_ = std::chrono::seconds(1);
};

Case NewCase(ClusterPtr cs, RezaradiClientPtr client);

}  // namespace vvz::cases::clusterstart
