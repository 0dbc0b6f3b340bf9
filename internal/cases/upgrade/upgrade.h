#pragma once
// The extension upgrade of every replication group: korvane when its
// loaded library is of another version than the one registered in the
// database, then every other extension the installation ships that the
// group has installed. At most eight groups are upgraded at once; a
// failed group does not stop the others.
//
//   upgrade::Case c(store, upgrade::ShippedExtensions());
//   c.WithLogger(log);
//   auto err = c.Exec(ctx);  // "korvane upgrade failed" when a group failed

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/repgroup.h"
#include "internal/entities/cluster/spec.h"
#include "internal/logger/logger.h"
#include "internal/pg/connect/connect.h"

namespace vvz::cluster {
class ClusterStore;
}

namespace vvz::cases::upgrade {

using entities::cluster::ClusterData;
using entities::cluster::RepGroup;
using entities::cluster::RepGroups;

class ClusterStore {
 public:
  virtual ~ClusterStore() = default;
  virtual core::Result<ClusterData> GetClusterData(const core::Context& ctx) = 0;
  virtual core::Result<pg::connect::ConnectPtr> GetConnection(const core::Context& ctx, const RepGroup& group,
                                                              const ClusterData& data) = 0;
  virtual core::Result<RepGroups> GetRepGroups(const core::Context& ctx) = 0;
};
using ClusterStorePtr = std::shared_ptr<ClusterStore>;

inline constexpr size_t kMaxWorkers = 8;
inline const core::Error ErrUpgradeFailed = core::Sentinel("korvane upgrade failed");

class Case {
 public:
  // shipped: the sorted names of the extensions the installation ships.
  Case(ClusterStorePtr cs, std::vector<std::string> shipped);
  Case& WithLogger(logger::LoggerPtr log);
  core::Error Exec(const core::Context& ctx);

 private:
  void groupStep(const core::Context& ctx, const RepGroup& group, const ClusterData& data);
  void processAllExtensions(const core::Context& ctx, pg::connect::Connect& conn, const RepGroup& group,
                            const ClusterData& data, const logger::LoggerPtr& log);
  void failed(const logger::LoggerPtr& log, const core::Error& err);

  logger::LoggerPtr log_;
  ClusterStorePtr cs_;
  std::vector<std::string> shipped_;
  std::atomic<int64_t> errCnt_{0};
};

// The store as the case sees it.
ClusterStorePtr ViewOf(std::shared_ptr<::vvz::cluster::ClusterStore> store);

}  // namespace vvz::cases::upgrade
