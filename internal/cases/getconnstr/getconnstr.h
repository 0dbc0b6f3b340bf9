#pragma once
// getconnstr: one client connection string that lists the primaries of all
// replication groups (and, on request, their live standbys) as alternative
// endpoints, in a new random order on every call.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/repgroup.h"
#include "internal/entities/cluster/spec.h"
#include "internal/pg/connstr.h"

namespace vvz::cases::getconnstr {

using entities::cluster::ClusterData;
using entities::cluster::RepGroup;
using entities::cluster::RepGroups;

// What the command needs of the cluster store.
class ClusterStore {
 public:
  virtual ~ClusterStore() = default;
  virtual core::Result<ClusterData> GetClusterData(const core::Context& ctx) = 0;
  virtual core::Result<RepGroups> GetRepGroups(const core::Context& ctx) = 0;
  // The administrator's parameters of the group's current primary.
  virtual core::Result<pg::ConnParams> GetConnstrMap(const core::Context& ctx, const RepGroup& group,
                                                     const ClusterData& data) = 0;
  // The parameters of each live standby of the group.
  virtual core::Result<std::vector<pg::ConnParams>> GetSlavesConnStrMaps(const core::Context& ctx,
                                                                         const RepGroup& group,
                                                                         const ClusterData& data) = 0;
};
using ClusterStorePtr = std::shared_ptr<ClusterStore>;

// One listed endpoint: host and port.
using HostPort = std::pair<std::string, std::string>;
// Puts the endpoints into a new order.
using Shuffler = std::function<void(std::vector<HostPort>&)>;
// A uniform shuffle on a process-wide generator seeded unpredictably.
void RandomShuffle(std::vector<HostPort>& endpoints);

class Case {
 public:
  explicit Case(ClusterStorePtr store);

  // Standbys too.
  Case& WithAll(bool all);
  // postgresql:// URI instead of key=value words.
  Case& WithURI(bool uri);
  Case& WithShuffler(Shuffler shuffle);

  // The connection string; nothing is printed or logged here.
  core::Result<std::string> Exec(const core::Context& ctx);

 private:
  ClusterStorePtr store_;
  bool all_ = false;
  bool uri_ = false;
  Shuffler shuffle_;
};
using CasePtr = std::shared_ptr<Case>;

// Refuses a missing store with "cluster store is not set".
core::Result<CasePtr> NewCase(ClusterStorePtr store);

}  // namespace vvz::cases::getconnstr
