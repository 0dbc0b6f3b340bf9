#pragma once
// Helpers the shard replica cases share: the wait until an instance is a
// standby, and the look-up of one node's standby connection string.

#include <memory>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/repgroup.h"
#include "internal/entities/cluster/spec.h"
#include "internal/logger/logger.h"
#include "internal/pg/connect/connect.h"

namespace vvz::cases::shard::replica::common {

// No live standby's connection string names the node.
inline const core::Error ErrNoValidConnstr = core::Sentinel("no valid connection strings for node");

class ConnectorGetter {
 public:
  virtual ~ConnectorGetter() = default;
  virtual pg::connect::ConnectorPtr GetConnector() const = 0;
};

class SlavesConnstrsGetter {
 public:
  virtual ~SlavesConnstrsGetter() = default;
  virtual core::Result<std::vector<std::string>> GetSlavesConnstrs(const core::Context& ctx,
                                                                   const entities::cluster::RepGroup& group,
                                                                   const entities::cluster::ClusterData& data) = 0;
};

// Polls once a second until the server behind connstr is in recovery;
// the context's error when the context ends first.
core::Error CheckPostgresMode(const core::Context& ctx, const ConnectorGetter& getter, const logger::LoggerPtr& log,
                              const std::string& connstr, const std::string& node);

// The connection string of the node's live standby in the group;
// ErrNoValidConnstr (wrapped, with the node) when none names it.
core::Result<std::string> GetConnectionString(const core::Context& ctx, SlavesConnstrsGetter& store,
                                              const entities::cluster::RepGroup& group,
                                              const entities::cluster::ClusterData& data, const std::string& node);

// The first string with the word "host=<node>"; empty when none.
std::string CalcReplicaConnectionString(const std::vector<std::string>& connstrs, const std::string& node);

}  // namespace vvz::cases::shard::replica::common
