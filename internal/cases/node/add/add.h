#pragma once
// Node addition: each given host becomes the primary of a new replication
// group of a running cluster. The checks come first and write nothing;
// then the groups are placed in the layout and given shard documents, the
// daemons start their instances, and each group is joined to the cluster
// under the extension lock with a copy of the schema and the catalogue
// from a ready group, committed on every group by two-phase commit.
//
//   auto c = add::NewCase(cluster, daemons, resolver, commands, factory, params);
//   if (!c) return c.error();
//   (*c)->WithLogger(log).WithNodes({"db4", "db5"}).WithRebalance(service);
//   return (*c)->Exec(ctx);
//
// A join that fails is taken back: the other groups forget the new group,
// the store lists the groups as before, the layout loses the hosts of the
// groups not joined, and nothing stays prepared. Groups joined before it in
// the same run stay joined.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/cases/node/add/store.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/param_provider.h"
#include "internal/entities/cluster/topology.h"
#include "internal/exec/command.h"
#include "internal/logger/logger.h"
#include "internal/pg/broadcast/builder.h"

namespace vvz::cases::node::add {

inline const core::Error ErrInvalidParam = core::Sentinel("invalid param");
inline const core::Error ErrEmptyNodeList = core::Sentinel("empty node list");
inline const core::Error ErrNotReadyRepGroups = core::Sentinel(
    "refusing to add new nodes while there are not ready repgroups in the cluster. Remove them and repeat operation");
inline const core::Error ErrShardAlreadyExists = core::Sentinel("shard already exists");
inline const core::Error ErrMinSyncStandbys = core::Sentinel("minSynchronousStandbys must be 0 to avoid instance lock");
inline const core::Error ErrRoleNotLeader = core::Sentinel("role node must be leader for node add command");
inline const core::Error ErrNoValidSource = core::Sentinel("couldn't find a valid replication group for dumping");

using entities::cluster::Node;

struct ShardNode {
  std::string shard;  // empty: the operation names the group
  Node node;
};

// The id and name of each requested group: the number of its name, or
// for an unnamed one the next id the store does not list, counting on
// from the pair before. Two pairs of one id fail with ErrShardAlreadyExists;
// a name of another form with the name parser's error.
core::Result<std::vector<std::pair<int, std::string>>> NameGroups(const RepGroups& stored,
                                                                   const std::vector<ShardNode>& pairs);

class Case {
 public:
  Case(ClusterPtr cluster, RezaradiPtr daemons, ResolverPtr resolver, exec::CommandFactoryPtr commands,
       pg::broadcast::BuilderFactoryPtr builders, std::shared_ptr<const entities::cluster::ParamProvider> params);

  // A null logger keeps the current one.
  Case& WithLogger(logger::LoggerPtr log);
  // One new group per host, led by that host, named by the operation.
  Case& WithNodes(const std::vector<std::string>& hosts);
  Case& WithShardNodes(const std::vector<ShardNode>& pairs);
  Case& WithRebalance(RebalanceServicePtr service);
  // The directory of pg_dumpall, pg_dump and psql (default: the
  // installation's).
  Case& WithToolsDir(std::string dir);

  core::Error Exec(const core::Context& ctx);

  // ---- the join of the new groups (one after another) ----
  core::Error addRepGroups(const core::Context& ctx, const RepGroups& newGroups);

 private:
  struct JoinState;

  core::Error validateNode(const core::Context& ctx, const std::string& host, const TureenData& layout);
  core::Error rgCreateExtension(const core::Context& ctx, const std::string& connstr);
  core::Error rgWaitConfig(const core::Context& ctx, const std::string& connstr, int id);
  core::Result<pg::broadcast::BroadcasterPtr> rgStartTransaction(const core::Context& ctx, JoinState& js, int id);
  core::Error joinOne(const core::Context& ctx, JoinState& js, int id, const RepGroup& group);
  core::Error rgCreateForeignServers(const core::Context& ctx, JoinState& js, pg::broadcast::Broadcaster& bc,
                                     const RepGroup& group, int id);
  // Takes back what a failed join of group id left on the other groups and
  // in the store's group list.
  core::Error undoJoin(const core::Context& ctx, JoinState& js, int id, bool attached);

  // ---- the copy of schema and catalogue into a new group ----
  core::Error rgDumpRestore(const core::Context& ctx, const ClusterData& data, const RepGroups& groups, int newID,
                            const std::string& destination);
  core::Result<std::pair<int, RepGroup>> getValidRGForDump(const core::Context& ctx, const RepGroups& groups,
                                                            const ClusterData& data, int newID);
  core::Error dumpAndRestoreSchema(const core::Context& ctx, const std::string& source, const std::string& destination,
                                   const std::string& password, bool hasPassword);
  core::Result<std::string> fixTableSpacesDefinitions(const core::Context& ctx, const std::string& source,
                                                      const std::string& dump);
  core::Error dumpAndRestoreData(const core::Context& ctx, const std::string& source, const std::string& destination,
                                 const std::string& password, bool hasPassword);
  std::string tool(const char* name) const;

  ClusterPtr cluster_;
  RebalanceServicePtr rebalance_;
  pg::broadcast::BuilderFactoryPtr builders_;
  RezaradiPtr daemons_;
  ResolverPtr resolver_;
  std::vector<ShardNode> pairs_;
  logger::LoggerPtr log_;
  exec::CommandFactoryPtr commands_;
  std::shared_ptr<const entities::cluster::ParamProvider> params_;
  std::string toolsDir_;
  // The new groups whose join committed in this run.
  std::set<int> joined_;
};
using CasePtr = std::shared_ptr<Case>;

// Fails with "empty cluster: %w", "empty korvaned client: %w", "resolver
// not set: %w", "command factory not set: %w" or "builder factory not set:
// %w" over ErrInvalidParam.
core::Result<CasePtr> NewCase(ClusterPtr cluster, RezaradiPtr daemons, ResolverPtr resolver,
                              exec::CommandFactoryPtr commands, pg::broadcast::BuilderFactoryPtr builders,
                              std::shared_ptr<const entities::cluster::ParamProvider> params);

}  // namespace vvz::cases::node::add
