#pragma once
// Shard replica addition: new standby instances (followers, referees,
// referees with WAL) of existing shards on given hosts. Every check of
// every pair comes first and writes nothing; then the layout is stored
// once, the node daemons start the new keepers, and the case waits until
// each new keeper runs as part of its group, the primaries are writable
// and (unless told not to wait) every follower is online.
//
//   auto c = add::NewAddCase(store, daemons, resolver, {{"shard-1", {node}}});
//   if (!c) return c.error();
//   (*c)->WithLogger(log);
//   return (*c)->Exec(ctx);

#include <memory>
#include <string>
#include <vector>

#include "internal/cases/shard/replica/add/store.h"
#include "internal/core/context.h"
#include "internal/core/duration.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/topology.h"
#include "internal/logger/logger.h"

namespace vvz::cases::shard::replica::add {

inline const core::Error ErrInvalidParam = core::Sentinel("invalid param");
inline const core::Error ErrNothingToAdd = core::Sentinel("nothing to add");
inline const core::Error ErrNotEnoughMaxStandbys = core::Sentinel("not enough maxStandbys value");
inline const core::Error ErrNotEnoughWalSenders = core::Sentinel("not enough additionalWalSenders value");
inline const core::Error ErrGroupNotReady = core::Sentinel("replication group not ready for node addition");

using entities::cluster::Node;

// One shard and the nodes to add to it as standbys.
struct ShardNodesPair {
  std::string Shard;
  std::vector<Node> Nodes;
};

class AddCase {
 public:
  AddCase(ClusterStorePtr store, RezaradiPtr client, ResolverPtr resolver, std::vector<ShardNodesPair> pairs);

  // A null logger keeps the current one.
  AddCase& WithLogger(logger::LoggerPtr log);
  // Leaves out the final wait for the followers.
  AddCase& WithNoWait(bool noWait);
  // The pause between two looks of the per-node waits (tests shorten it).
  AddCase& WithCheckInterval(core::Duration interval);

  core::Error Exec(const core::Context& ctx);

  // The pairs as given, with the hosts resolved once Exec has run.
  const std::vector<ShardNodesPair>& Pairs() const { return pairs_; }

 private:
  core::Result<std::vector<Node>> checkNodeAddresses(const core::Context& ctx, const TureenData& layout,
                                                     const std::string& shard, const std::vector<Node>& nodes);
  core::Result<std::string> nodeAddress(const core::Context& ctx, const std::string& host,
                                        const TureenData& layout);
  // Until the keeper of the node's new layout entry reports itself, at the
  // node's host and the entry's ports, as a running member of the group,
  // in a status published after `earlier` (the update time of the
  // document its id had before the layout was stored; empty for none).
  core::Error waitForKeeper(const core::Context& ctx, const RepGroup& group, const Node& node,
                            const LayoutEntry& entry, const std::string& earlier);

  ClusterStorePtr clusterStore_;
  RezaradiPtr client_;
  std::vector<ShardNodesPair> pairs_;
  logger::LoggerPtr log_;
  bool noWait_ = false;
  ResolverPtr resolver_;
  core::Duration interval_ = std::chrono::seconds(1);
};
using AddCasePtr = std::shared_ptr<AddCase>;

// Fails, in this order, with "cluster store not set: %w", "nothing to
// add", "rezaradi client not set: %w", "empty shard name: %w", "empty
// nodes for shard %s: %w" or "resolver not set: %w", each %w being
// ErrInvalidParam.
core::Result<AddCasePtr> NewAddCase(ClusterStorePtr store, RezaradiPtr client, ResolverPtr resolver,
                                    std::vector<ShardNodesPair> pairs);

}  // namespace vvz::cases::shard::replica::add
