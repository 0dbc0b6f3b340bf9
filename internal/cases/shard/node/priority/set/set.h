#pragma once
// Node priority: the Priority of one shard's layout entries on one host
// is set to a value, or removed (reset), and the layout is saved. The
// keeper hands a stored priority to its server; nothing is awaited.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/layout.h"
#include "internal/entities/cluster/repgroup.h"
#include "internal/logger/logger.h"

namespace vvz::cluster {
class ClusterStore;
}

namespace vvz::cases::shard::node::priority::set {

using entities::cluster::RepGroups;
using entities::cluster::TureenData;

inline const core::Error ErrInvalidShardName = core::Sentinel("invalid shard name");
inline const core::Error ErrInvalidNodeName = core::Sentinel("invalid node name");
inline const core::Error ErrInvalidPriority = core::Sentinel("invaid value of priority");

// The largest priority a server takes (a 32-bit signed number).
inline constexpr int64_t kMaxPriority = std::numeric_limits<int32_t>::max();

// The cluster store as the case uses it.
class ClusterStore {
 public:
  virtual ~ClusterStore() = default;
  virtual core::Result<TureenData> GetTureenData(const core::Context& ctx) = 0;
  virtual core::Result<RepGroups> GetRepGroups(const core::Context& ctx) = 0;
  virtual core::Error PutTureenData(const core::Context& ctx, const TureenData& layout) = 0;
};
using ClusterStorePtr = std::shared_ptr<ClusterStore>;

// The checks both commands make before the frame and again when they
// build the case, in this order: shard, node, and (set only) the value
// within 0..kMaxPriority.
core::Error CheckArguments(const std::string& shard, const std::string& node, const std::optional<int64_t>& priority);

class Case {
 public:
  // No priority: reset.
  Case(ClusterStorePtr cs, std::string shard, std::string node, std::optional<int> priority);
  Case& WithLogger(logger::LoggerPtr log);
  core::Error Exec(const core::Context& ctx);

 private:
  ClusterStorePtr cs_;
  std::string shard_;
  std::string node_;
  std::optional<int> priority_;
  logger::LoggerPtr log_;
};
using CasePtr = std::shared_ptr<Case>;

// CheckArguments' refusal, or the case.
core::Result<CasePtr> NewCase(ClusterStorePtr cs, std::string shard, std::string node,
                              std::optional<int64_t> priority);

// The cluster store as the case's view; null for a null store.
ClusterStorePtr NewClusterView(std::shared_ptr<::vvz::cluster::ClusterStore> store);

}  // namespace vvz::cases::shard::node::priority::set
