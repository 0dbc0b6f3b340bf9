#pragma once
// Shard start: the stopped marks of one shard's layout entries (on every
// host, or on one) are cleared and the layout saved; unless told not to,
// the case then waits until the shard's primary takes writes. The node
// daemons start the instances whose marks changed.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/layout.h"
#include "internal/entities/cluster/repgroup.h"
#include "internal/entities/cluster/spec.h"
#include "internal/logger/logger.h"

namespace vvz::cluster {
class ClusterStore;
}

namespace vvz::cases::shard::start {

using entities::cluster::ClusterData;
using entities::cluster::RepGroup;
using entities::cluster::RepGroups;
using entities::cluster::TureenData;

inline const core::Error ErrInvalidShardName = core::Sentinel("invalid shard name");

// The cluster store as the start uses it.
class ClusterStore {
 public:
  virtual ~ClusterStore() = default;
  virtual core::Result<std::pair<TureenData, ClusterData>> GetTureenAndClusterData(const core::Context& ctx) = 0;
  virtual core::Result<RepGroups> GetRepGroups(const core::Context& ctx) = 0;
  virtual core::Error PutTureenData(const core::Context& ctx, const TureenData& layout) = 0;
  virtual core::Error WaitRepGroupGoingOnline(const core::Context& ctx, const ClusterData& data,
                                              const RepGroup& group, std::string_view checkQuery) = 0;
};
using ClusterStorePtr = std::shared_ptr<ClusterStore>;

class Case {
 public:
  Case(ClusterStorePtr cs, std::string shard);
  Case& WithLogger(logger::LoggerPtr log);
  // An empty node starts the shard on every host.
  Case& WithNode(std::string node);
  Case& WithNoWait(bool noWait);
  core::Error Exec(const core::Context& ctx);

 private:
  ClusterStorePtr cs_;
  logger::LoggerPtr log_;
  std::string shard_;
  std::string node_;
  bool noWait_ = false;
};
using CasePtr = std::shared_ptr<Case>;

// ErrInvalidShardName for an empty shard name.
core::Result<CasePtr> NewCase(ClusterStorePtr cs, std::string shard);

// What shard start and stop both check before they change a mark: the
// group named shard among groups ("invalid shard name"), and, when node is
// not empty, that node is a host of the layout holding an entry of it.
core::Result<RepGroup> FindShardNode(const core::Context& ctx, const logger::LoggerPtr& log, const RepGroups& groups,
                                     const TureenData& layout, const std::string& shard, const std::string& node);

// The cluster store as the start's view; null for a null store.
ClusterStorePtr NewClusterView(std::shared_ptr<::vvz::cluster::ClusterStore> store);

}  // namespace vvz::cases::shard::start
