#pragma once
// Standby re-initialisation: the daemons of the hosts of a shard's live
// standbys (all, or the one on a given host) are asked to rebuild their
// standby of the shard; then a checkpoint is forced on the primary and
// each rebuilt standby is awaited until the store lists it again and it
// answers that it is in recovery.
//
//   auto c = reinit::NewCase(store, reiniter, "shard-1");
//   (*c)->WithNode("10.0.0.2").WithLogger(log);
//   auto err = (*c)->Exec(ctx);

#include <memory>
#include <string>
#include <vector>

#include "internal/cases/shard/replica/common/common.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/repgroup.h"
#include "internal/entities/cluster/spec.h"
#include "internal/entities/keeper/keeper_info.h"
#include "internal/logger/logger.h"
#include "internal/pg/connect/connect.h"

namespace vvz::cases::shard::replicas::reinit {

using entities::cluster::ClusterData;
using entities::cluster::RepGroup;
using entities::keeper::Endpoint;

inline const core::Error ErrInvalidShardName = core::Sentinel("invalid shard name");

// The store as the re-initialisation uses it.
class ClusterStore : public replica::common::ConnectorGetter, public replica::common::SlavesConnstrsGetter {
 public:
  virtual core::Result<ClusterData> GetClusterData(const core::Context& ctx) = 0;
  // A connection to the group's primary as the admin user.
  virtual core::Result<pg::connect::ConnectPtr> GetConnection(const core::Context& ctx, const RepGroup& group,
                                                              const ClusterData& data) = 0;
  virtual core::Result<RepGroup> GetRepGroup(const core::Context& ctx, const std::string& shard) = 0;
  virtual core::Result<std::vector<Endpoint>> GetSlaves(const core::Context& ctx, const RepGroup& group) = 0;
};
using ClusterStorePtr = std::shared_ptr<ClusterStore>;

// Re-initialises the shard's standbys on the given hosts.
class Reiniter {
 public:
  virtual ~Reiniter() = default;
  virtual core::Error Reinit(const core::Context& ctx, const std::vector<std::string>& hosts) = 0;
};
using ReiniterPtr = std::shared_ptr<Reiniter>;

class Case {
 public:
  Case(ClusterStorePtr store, ReiniterPtr reiniter, std::string shard);
  // An absent logger keeps the current one.
  Case& WithLogger(logger::LoggerPtr log);
  // Only the standby on this host; empty: all of them.
  Case& WithNode(std::string node);
  Case& WithNoWait(bool noWait);
  core::Error Exec(const core::Context& ctx);

 private:
  core::Error waitReplicas(const core::Context& ctx, const RepGroup& group, const std::vector<std::string>& hosts);
  core::Error waitStore(const core::Context& ctx, const RepGroup& group, const ClusterData& data,
                        const std::vector<std::string>& hosts);

  ClusterStorePtr cs_;
  ReiniterPtr reiniter_;
  std::string shard_;
  bool noWait_ = false;
  std::string node_;
  logger::LoggerPtr log_;
};
using CasePtr = std::shared_ptr<Case>;

// ErrInvalidShardName for an empty shard name.
core::Result<CasePtr> NewCase(ClusterStorePtr store, ReiniterPtr reiniter, std::string shard);

}  // namespace vvz::cases::shard::replicas::reinit
