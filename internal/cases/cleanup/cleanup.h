#pragma once
// Cleanup after failed node operations: the layout, the store's group list
// and the group definitions inside every healthy group's database are
// compared; what failed operations left behind is reported, and repaired
// on request: stray group rows and their foreign servers, maintenance mode
// left on, layout entries and groups the store should no longer list, and
// the hosts of groups that never became ready (through node removal).

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/layout.h"
#include "internal/entities/cluster/repgroup.h"
#include "internal/entities/cluster/spec.h"
#include "internal/logger/logger.h"
#include "internal/pg/connect/connect.h"

namespace vvz::cases::cleanup {

using entities::cluster::ClusterData;
using entities::cluster::RepGroup;
using entities::cluster::RepGroups;
using entities::cluster::TureenData;

// One foreign server that a kept group's database defines for a group
// which is not kept.
struct ForeignServerInfo {
  int rgid = 0;
  std::string name;
  std::vector<std::string> tables;
};

class ClusterStore {
 public:
  virtual ~ClusterStore() = default;
  virtual core::Result<std::pair<TureenData, ClusterData>> GetTureenAndClusterData(const core::Context& ctx) = 0;
  virtual core::Result<RepGroups> GetRepGroups(const core::Context& ctx) = 0;
  virtual core::Result<pg::connect::ConnectPtr> GetConnection(const core::Context& ctx, const RepGroup& group,
                                                              const ClusterData& data) = 0;
  virtual core::Error PutTureenData(const core::Context& ctx, const TureenData& layout) = 0;
  virtual core::Error PutRepGroups(const core::Context& ctx, const RepGroups& groups) = 0;
};
using ClusterStorePtr = std::shared_ptr<ClusterStore>;

class NodeRemover {
 public:
  virtual ~NodeRemover() = default;
  virtual core::Error RemoveNodes(const core::Context& ctx, const std::vector<std::string>& hosts) = 0;
};
using NodeRemoverPtr = std::shared_ptr<NodeRemover>;

class Case {
 public:
  Case(ClusterStorePtr store, NodeRemoverPtr remover);
  Case& WithLogger(logger::LoggerPtr log);
  Case& WithReportOnly(bool reportOnly);
  core::Error Exec(const core::Context& ctx);

 private:
  logger::LoggerPtr log_;
  bool reportOnly_ = false;
  ClusterStorePtr store_;
  NodeRemoverPtr remover_;
};
using CasePtr = std::shared_ptr<Case>;

CasePtr NewCase(ClusterStorePtr store, NodeRemoverPtr remover);

}  // namespace vvz::cases::cleanup
