#pragma once
// Shard stop: one shard's layout entries (on every host, or on one) get
// their stopped marks and the layout is saved; nothing is awaited, the
// node daemons stop the instances whose marks changed.

#include <memory>
#include <string>

#include "internal/cases/shard/start/start.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/layout.h"
#include "internal/entities/cluster/repgroup.h"
#include "internal/logger/logger.h"

namespace vvz::cases::shard::stop {

using entities::cluster::RepGroups;
using entities::cluster::TureenData;
using start::ErrInvalidShardName;

// The cluster store as the stop uses it.
class ClusterStore {
 public:
  virtual ~ClusterStore() = default;
  virtual core::Result<TureenData> GetTureenData(const core::Context& ctx) = 0;
  virtual core::Result<RepGroups> GetRepGroups(const core::Context& ctx) = 0;
  virtual core::Error PutTureenData(const core::Context& ctx, const TureenData& layout) = 0;
};
using ClusterStorePtr = std::shared_ptr<ClusterStore>;

class Case {
 public:
  Case(ClusterStorePtr cs, std::string shard);
  Case& WithLogger(logger::LoggerPtr log);
  // An empty node stops the shard on every host.
  Case& WithNode(std::string node);
  core::Error Exec(const core::Context& ctx);

 private:
  ClusterStorePtr cs_;
  logger::LoggerPtr log_;
  std::string shard_;
  std::string node_;
};
using CasePtr = std::shared_ptr<Case>;

// ErrInvalidShardName for an empty shard name.
core::Result<CasePtr> NewCase(ClusterStorePtr cs, std::string shard);

// The cluster store as the stop's view; null for a null store.
ClusterStorePtr NewClusterView(std::shared_ptr<::vvz::cluster::ClusterStore> store);

}  // namespace vvz::cases::shard::stop
