#pragma once
// Keeper-error reset: clears the errors the keepers recorded, cluster-wide.
// First every node's daemon resets its keepers' errors, then the Errors
// list of every keeper status document in the store is emptied by
// compare-and-swap, with up to five attempts per document against the
// keepers that keep rewriting it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/layout.h"
#include "internal/entities/cluster/repgroup.h"
#include "internal/entities/keeper/keeper_info.h"
#include "internal/entities/store/store.h"
#include "internal/logger/logger.h"

namespace vvz::adapter::reseterrors {

using entities::cluster::RepGroup;
using entities::cluster::RepGroups;
using entities::cluster::TureenData;
using entities::keeper::KeeperInfo;
using entities::store::KVPair;

// The store operations the reset needs (the cluster store's).
class Cluster {
 public:
  virtual ~Cluster() = default;
  // Fails with ErrKeyModified when the document changed since previous.
  virtual core::Result<KVPair> AtomicPutKeeperInfo(const core::Context& ctx, const RepGroup& group,
                                                   std::string_view keeper, KeeperInfo& info,
                                                   const std::optional<KVPair>& previous) = 0;
  virtual core::Result<std::pair<KeeperInfo, KVPair>> GetKeeperInfo(const core::Context& ctx, const RepGroup& group,
                                                                    std::string_view keeper) = 0;
  virtual core::Result<TureenData> GetTureenData(const core::Context& ctx) = 0;
  virtual core::Result<RepGroups> GetRepGroups(const core::Context& ctx) = 0;
};
using ClusterPtr = std::shared_ptr<Cluster>;

// The node-daemon operation the reset needs.
class RezaradiClient {
 public:
  virtual ~RezaradiClient() = default;
  virtual core::Error ResetErrors(const core::Context& ctx, std::string_view node) = 0;
};
using RezaradiClientPtr = std::shared_ptr<RezaradiClient>;

// Clearing attempts per keeper status document.
inline constexpr int kResetAttempts = 5;

class ResetErrorsAdapter {
 public:
  ResetErrorsAdapter(ClusterPtr cs, RezaradiClientPtr client);

  // Replaces the logger unless log is empty.
  ResetErrorsAdapter& WithLogger(logger::LoggerPtr log);

  // Resets the daemons' keeper errors node by node (the first failure ends
  // the run before any document is touched), then clears every keeper
  // status document of the layout. A document that cannot be cleared is
  // logged and the others are still cleared; their failures come back
  // joined.
  core::Error ResetKeeperErrors(const core::Context& ctx);

 private:
  core::Error resetKeeper(const core::Context& ctx, const RepGroup& group, const std::string& keeper);

  ClusterPtr cs_;
  RezaradiClientPtr client_;
  logger::LoggerPtr log_;
};

inline ResetErrorsAdapter New(ClusterPtr cs, RezaradiClientPtr client) {
  return ResetErrorsAdapter(std::move(cs), std::move(client));
}

// Keeper names whose reset is running or waiting in this process; a name
// leaves the set when its last reset ends.
size_t KeepersInReset();

}  // namespace vvz::adapter::reseterrors
