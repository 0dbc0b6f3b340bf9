#pragma once
// Cluster stop: every layout entry gets its stopped mark, the layout is
// saved whole, and the case waits until no host's daemon runs an
// instance. Works outside the command frame too (the restore from backups
// runs it): all it needs is the store, a node-daemon client and a logger.

#include <memory>
#include <string>

#include "internal/cases/node/marks/marks.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/layout.h"
#include "internal/logger/logger.h"

namespace vvz::cluster {
class ClusterStore;
}

namespace vvz::cases::clusterstop {

using entities::cluster::TureenData;

inline const core::Error ErrNodesNotFound = core::Sentinel("nodes not found");

// The cluster store as the stop uses it.
class Cluster {
 public:
  virtual ~Cluster() = default;
  virtual std::string GetClusterName() const = 0;
  virtual core::Result<TureenData> GetTureenData(const core::Context& ctx) = 0;
  virtual core::Result<bool> IsClusterStopped(const core::Context& ctx) = 0;
  virtual core::Error PutTureenData(const core::Context& ctx, const TureenData& layout) = 0;
};
using ClusterPtr = std::shared_ptr<Cluster>;

using RezaradiClient = node::marks::RezaradiClient;
using RezaradiClientPtr = node::marks::RezaradiClientPtr;

class Case {
 public:
  Case(ClusterPtr cs, RezaradiClientPtr client);
  Case& WithLogger(logger::LoggerPtr log);
  Case& WithWaitInterval(core::Duration d);
  core::Error Exec(const core::Context& ctx);

 private:
  logger::LoggerPtr log_;
  ClusterPtr cs_;
  RezaradiClientPtr client_;
  core::Duration interval_ = std::chrono::seconds(1);
};

Case NewCase(ClusterPtr cs, RezaradiClientPtr client);

// The cluster store as the stop's view; null for a null store.
ClusterPtr NewClusterView(std::shared_ptr<::vvz::cluster::ClusterStore> store);

}  // namespace vvz::cases::clusterstop
