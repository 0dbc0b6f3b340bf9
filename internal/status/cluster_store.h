/*
 * Declares the narrow interfaces through which the status checks reach the cluster store and the
 * node daemons, so that the checks do not depend on the concrete classes behind them. StoreView
 * and RezaradiView adapt the real objects to these interfaces, and the collector hands the results
 * to its checks by reference. Store calls that can fail return a core::Result or a core::Error,
 * whereas a daemon's status comes back as a plain record.
 */
#pragma once
// What the status collector and its checks need of the cluster store and
// of the node-daemon client.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/adapter/etcd/store.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/layout.h"
#include "internal/entities/cluster/records.h"
#include "internal/entities/cluster/repgroup.h"
#include "internal/entities/cluster/spec.h"
#include "internal/entities/keeper/keeper_info.h"
#include "internal/pg/connect/connect.h"
#include "internal/pg/connstr.h"

namespace vvz::cluster {
// Declared only, which is enough for the shared_ptr parameters of the view functions below and
// keeps the full headers out of this one.
class ClusterStore;
}
namespace vvz::adapter::rezaradi {
class Client;
}

namespace vvz::status {

using entities::cluster::ClusterData;
using entities::cluster::DaemonInfo;
using entities::cluster::RepGroup;
using entities::cluster::RepGroups;
using entities::cluster::TureenData;
using ConnOptionList = std::vector<pg::connect::Option>;

// The two operations the foreign-server comparison needs.
class ForeignServerDefinitonChecker {
 public:
  // Virtual because implementations may be owned and deleted through a pointer to the interface.
  virtual ~ForeignServerDefinitonChecker() = default;
  virtual core::Result<std::string> FormRelationsOpt(const core::Context& ctx) = 0;
  virtual core::Result<ClusterData> GetClusterData(const core::Context& ctx) = 0;
};

// Extends the comparison's interface, so a check holding a ClusterStore can pass it straight on as
// the checker.
class ClusterStore : public ForeignServerDefinitonChecker {
 public:
  virtual core::Error Close() = 0;
  // Addresses one instance by host and port; GetConnection below takes a replication group instead
  // and leaves the caller no say in the host.
  virtual core::Result<pg::connect::ConnectPtr> Connect(const core::Context& ctx, const ClusterData& data,
                                                        std::string_view host, int port,
                                                        const ConnOptionList& options) = 0;
  virtual std::string GetClusterName() = 0;
  virtual core::Result<pg::connect::ConnectPtr> GetConnection(const core::Context& ctx, const RepGroup& group,
                                                              const ClusterData& data,
                                                              const ConnOptionList& options) = 0;
  virtual pg::connect::ConnectorPtr GetConnector() = 0;
  virtual core::Result<std::pair<pg::ConnParams, int>> GetConnstrMap(const core::Context& ctx, const RepGroup& group,
                                                                     const ClusterData& data) = 0;
  virtual core::Result<std::pair<std::string, int>> GetConnstrWithPriority(const core::Context& ctx,
                                                                           const RepGroup& group,
                                                                           const ClusterData& data) = 0;
  virtual core::Result<std::vector<entities::keeper::KeeperInfo>> GetKeepersInfo(const core::Context& ctx,
                                                                                 const RepGroup& group) = 0;
  // Both documents come from one call. The collector takes the error ErrNoData to mean that they
  // do not exist yet and carries on without them; another error ends its construction.
  virtual core::Result<std::pair<TureenData, ClusterData>> GetTureenAndClusterData(const core::Context& ctx) = 0;
  virtual core::Result<RepGroups> GetRepGroups(const core::Context& ctx) = 0;
  virtual core::Result<std::vector<std::string>> GetSlavesConnstrs(const core::Context& ctx, const RepGroup& group,
                                                                   const ClusterData& data) = 0;
  virtual adapter::etcd::StorePtr GetStore() = 0;
};
using ClusterStorePtr = std::shared_ptr<ClusterStore>;

// The node-daemon client as the daemon check uses it.
class Rezaradi {
 public:
  virtual ~Rezaradi() = default;
  // Has no error beside the record, so whatever the caller is to learn of a failed request must be
  // in the DaemonInfo.
  virtual DaemonInfo GetStatus(const core::Context& ctx, std::string_view host, std::string_view cluster_name) = 0;
};
using RezaradiPtr = std::shared_ptr<Rezaradi>;

// The views over the cluster store and the node-daemon client.
ClusterStorePtr StoreView(std::shared_ptr<cluster::ClusterStore> cs);
// Takes shared ownership of the client by value, as StoreView does of the store.
RezaradiPtr RezaradiView(std::shared_ptr<adapter::rezaradi::Client> client);

}  // namespace vvz::status
