/*
 * Adds new standby keepers to shards that already exist and waits until they run. Exec loads the
 * layout, cluster document and groups, then checks the pairs while entering their nodes in an
 * in-memory copy of the layout, so a refusal at that stage leaves the store as it was. It then
 * stores the layout, waits for the daemons of the new hosts to apply it, and polls the keepers'
 * status documents through waitForKeeper. The helpers at the top decide which document proves that
 * a new keeper runs. Update times read before the layout is stored keep an older document of a
 * reused keeper id from ending that wait.
 */
#include "internal/cases/shard/replica/add/add.h"

#include <map>
#include <set>

#include <fmt/format.h>

#include "internal/core/format.h"
#include "internal/core/time.h"
#include "internal/entities/keeper/states.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"
#include "internal/waiting/waiting.h"

namespace vvz::cases::shard::replica::add {

namespace {

namespace keeper = entities::keeper;

// Builds the span attribute in one line, with "; " between shards and "," between nodes:
// "shard-1:h3/follower,h4/referee; shard-2:h5/follower".
std::string DescribePairs(const std::vector<ShardNodesPair>& pairs) {
  std::string out;
  for (const auto& p : pairs) {
    out += (out.empty() ? "" : "; ") + p.Shard + ":";
    for (size_t i = 0; i < p.Nodes.size(); ++i) {
      out += (i ? "," : "") + p.Nodes[i].Host + "/" + p.Nodes[i].Role.String();
    }
  }
  return out;
}

// Scans the entries of all hosts, so a shard counts as known once a keeper entry carries its name,
// whatever the stored groups say.
bool HasShardEntry(const TureenData& layout, const std::string& shard) {
  for (const auto& [host, node] : layout.Layout) {
    for (const auto& k : node.Keepers) {
      if (k.Id.RepGroup == shard) return true;
    }
  }
  return false;
}

// A standby the group lists as live: a fresh status with an address, in
// neither the state LEADER_RW nor REFEREE.
bool IsLiveStandby(const keeper::KeeperInfo& k) {
  // The result only picks the wording of the wait message in waitForKeeper; it does not end a
  // wait.
  if (!k.PostgresState) return false;
  const auto& pg = *k.PostgresState;
  return pg.State != keeper::StateLeaderRW && pg.State != keeper::StateReferee && !pg.ListenAddress.empty() &&
         k.IsUpdated();
}

// The states in which a keeper of the role runs as a member of its group:
// a follower streams as FOLLOWER; a referee, with or without WAL, is
// reported by the extension as REFEREE.
bool RunningState(const keeper::InstantRole& role, const keeper::InstantState& state) {
  // Both referee roles accept both referee states, so a referee with WAL that reports plain
  // REFEREE still passes.
  if (role == keeper::RoleReferee || role == keeper::RoleRefereeWithWal) {
    return state == keeper::StateReferee || state == keeper::StateRefereeWithWal;
  }
  // The remaining roles need FOLLOWER; Exec has already refused leaders, so none gets this far.
  return state == keeper::StateFollower;
}

// Whether the status document is the fresh one of the keeper the entry
// starts, at host, with the entry's ports, its instance up and in a
// running state of the role. Only the new entry's own keeper counts: not
// another keeper of the host, nor a status document left from before.
bool RunsAsEntry(const keeper::KeeperInfo& k, const LayoutEntry& entry, const std::string& host,
                 const keeper::InstantRole& role) {
  // The state must be present before it is read below, and the id is compared first because other
  // keepers may share the host. The document holds its ports as text, hence the conversion of the
  // entry's numbers.
  if (!k.PostgresState || k.UID != entry.UID()) return false;
  const auto& pg = *k.PostgresState;
  return pg.ListenAddress == host && pg.Port == std::to_string(entry.PgPort) &&
         pg.VelhaPort == std::to_string(entry.VelhaPort) && pg.Healthy && RunningState(role, pg.State) &&
         k.IsUpdated();
}

// Whether the document was published after the earlier one of the same
// keeper id (both stamped by the keepers of one host); true when there
// was none.
bool PublishedAfter(const keeper::KeeperInfo& k, const std::string& earlier) {
  // The comparison is strict: a document with the same time as the earlier one is that same
  // document and does not count. If the new time cannot be parsed the answer is no; if just the
  // earlier one cannot, a differing text is enough.
  if (earlier.empty()) return true;
  auto now = core::Time::ParseRFC3339(k.Updated);
  auto then = core::Time::ParseRFC3339(earlier);
  if (!now) return false;
  if (!then) return k.Updated != earlier;
  return now->After(*then);
}

// The count includes the shard's leader, which is why Exec subtracts one to get the standbys.
int CountShardEntries(const TureenData& layout, const std::string& shard) {
  int count = 0;
  for (const auto& [host, node] : layout.Layout) {
    for (const auto& k : node.Keepers) {
      if (k.Id.RepGroup == shard) ++count;
    }
  }
  return count;
}

}  // namespace

// Checks nothing itself; NewAddCase does that before it builds the case. The silent logger means
// log_ can be used without a null test until WithLogger replaces it.
AddCase::AddCase(ClusterStorePtr store, RezaradiPtr client, ResolverPtr resolver, std::vector<ShardNodesPair> pairs)
    : clusterStore_(std::move(store)),
      client_(std::move(client)),
      pairs_(std::move(pairs)),
      log_(logger::silent::New()),
      resolver_(std::move(resolver)) {}

// Looks at the shape of the input only and stops at the first failure. Roles, hosts and limits
// need the store and the daemons, so they are left to Exec.
core::Result<AddCasePtr> NewAddCase(ClusterStorePtr store, RezaradiPtr client, ResolverPtr resolver,
                                    std::vector<ShardNodesPair> pairs) {
  if (!store) return core::Fail(core::Errorw(ErrInvalidParam, "cluster store not set: {}", ErrInvalidParam));
  if (pairs.empty()) return core::Fail(ErrNothingToAdd);
  if (!client) return core::Fail(core::Errorw(ErrInvalidParam, "rezaradi client not set: {}", ErrInvalidParam));
  for (const auto& p : pairs) {
    if (p.Shard.empty()) return core::Fail(core::Errorw(ErrInvalidParam, "empty shard name: {}", ErrInvalidParam));
    if (p.Nodes.empty()) {
      return core::Fail(core::Errorw(ErrInvalidParam, "empty nodes for shard {}: {}", p.Shard, ErrInvalidParam));
    }
  }
  if (!resolver) return core::Fail(core::Errorw(ErrInvalidParam, "resolver not set: {}", ErrInvalidParam));
  return std::make_shared<AddCase>(std::move(store), std::move(client), std::move(resolver), std::move(pairs));
}

AddCase& AddCase::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}

AddCase& AddCase::WithNoWait(bool noWait) {
  noWait_ = noWait;
  return *this;
}

// A zero or negative interval is ignored and the current one stays, one second by default, so the
// wait cannot be set to poll without a pause.
AddCase& AddCase::WithCheckInterval(core::Duration interval) {
  if (interval > core::Duration{}) interval_ = interval;
  return *this;
}

// Runs in a fixed order: load, check all pairs, note old status times, store, wait. A failure
// after the layout is stored is returned as it is; the stored entries are not taken back.
core::Error AddCase::Exec(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"pairs", DescribePairs(pairs_)}});

  auto docs = clusterStore_->GetTureenAndClusterData(sctx);
  if (!docs) {
    log_->Errorw("get tureen/cluster data", "error", docs.error());
    return span->SetError(docs.error());
  }
  // Both are local copies, and changes to them reach the store only through the Put calls further
  // down.
  auto [layout, data] = std::move(*docs);
  auto groups = clusterStore_->GetRepGroups(sctx);
  if (!groups) {
    log_->Errorw("get repgroups", "error", groups.error());
    return span->SetError(groups.error());
  }
  const std::string clusterName = clusterStore_->GetClusterName();

  // Every check of every pair before anything is written; later pairs see
  // the entries added for earlier ones.
  std::set<std::string> newHosts;
  // Taken by reference, because the resolved hosts replace the given ones and both the later loops
  // and Pairs() read them.
  for (auto& pair : pairs_) {
    if (!HasShardEntry(layout, pair.Shard)) {
      return span->SetError(core::Errorf("shard name {} not found", pair.Shard));
    }
    // Must come before the membership check, so that a node given by an address is compared under
    // the host name the layout uses for it.
    auto resolved = checkNodeAddresses(sctx, layout, pair.Shard, pair.Nodes);
    if (!resolved) return span->SetError(resolved.error());
    pair.Nodes = std::move(*resolved);
    for (const auto& n : pair.Nodes) {
      if (n.Role == keeper::RoleLeader) {
        return span->SetError(core::Errorf("node {} is leader, can't adding shard", n.Host));
      }
      // This also catches a host named for the same shard in two pairs, since AddKeeper has by
      // then entered it for the first.
      if (layout.CheckNodeInRepGroup(pair.Shard, n.Host)) {
        return span->SetError(core::Errorf("node name {} was found in cluster nodes, please check node name", n.Host));
      }
    }
    const int count = CountShardEntries(layout, pair.Shard);
    const int repfactor = layout.Spec.Repfactor.value_or(1);
    // Exceeding the replication factor is just a warning. With a leader and one follower and a
    // factor of 1, count is 2 and 2 - 1 >= 1, so it is logged and the addition goes on.
    if (count - 1 >= repfactor) {
      log_->Warnf("current cluster replication factor is {}, adding new nodes to {} exceeds replication policy",
                  repfactor, pair.Shard);
    }
    auto group = entities::cluster::RepGroupByName(*groups, pair.Shard);
    if (!group) return span->SetError(core::Errorf("could not find shard for shard {}", pair.Shard));
    auto shardData = clusterStore_->GetShardData(sctx, *group);
    if (!shardData) {
      log_->Errorw("get shard cluster data error", "error", shardData.error());
      return span->SetError(core::Errorw(shardData.error(), "get shard cluster data error: {}", shardData.error()));
    }
    // A shard without a stored cluster document is measured against the default limits.
    const auto spec = shardData->Cluster ? shardData->Cluster->DefSpec() : entities::shard::ShardSpec{}.WithDefaults();
    // Standbys after the addition: the new nodes plus the present entries without the leader.
    // Three new nodes for a leader and one follower give 3 + 2 - 1 = 4, which a limit of 3
    // refuses.
    const int needed = static_cast<int>(pair.Nodes.size()) + count - 1;
    // A limit that is not set counts as 0 and refuses the pair, as each pair needs at least one
    // standby.
    if (spec.MaxStandbys.value_or(0) < needed) return span->SetError(ErrNotEnoughMaxStandbys);
    if (spec.AdditionalWalSenders.value_or(0) < needed) return span->SetError(ErrNotEnoughWalSenders);
    // The address look-up asked the daemons of layout hosts only, so a host new to the cluster is
    // asked here for the first time.
    for (const auto& n : pair.Nodes) {
      auto info = client_->GetStatus(sctx, n.Host, clusterName);
      if (info.Status != entities::cluster::DaemonStatusOK) {
        return core::Errorf("rezaradi status on node {} is not {}, current status {}", n.Host,
                            entities::cluster::DaemonStatusOK, info.Status);
      }
      log_->Infof("node {} status is {}", n.Host, info.Status);
    }
    if (group->Status != entities::cluster::RepGroupStatusReady) return span->SetError(ErrGroupNotReady);
    log_->Debugw("picked repgroup to add new replica", "shard", pair.Shard);
    for (const auto& n : pair.Nodes) {
      // Changes only the local layout. It can still refuse a node, for instance for a port out of
      // range, and nothing has been stored by then.
      if (auto err = layout.AddKeeper(pair.Shard, n)) return span->SetError(err);
      // A set, so a host that takes keepers of several shards is waited for once.
      newHosts.insert(n.Host);
    }
  }

  // A status document a new keeper's id already has was left by an
  // earlier keeper of that id (removed from the group, its document kept):
  // the wait counts only what is published after it.
  std::map<std::pair<std::string, std::string>, std::string> earlier;  // (shard, keeper) -> updated
  for (const auto& pair : pairs_) {
    auto group = entities::cluster::RepGroupByName(*groups, pair.Shard);
    if (!group) return span->SetError(core::Errorf("could not find shard for shard {}", pair.Shard));
    auto keepers = clusterStore_->GetKeepersInfo(sctx, *group);
    if (!keepers) return span->SetError(keepers.error());
    // Read before the layout is stored, since afterwards a new keeper could already have published
    // and its own document would be taken for the old one. The shard is part of the key because
    // different shards can use the same keeper id.
    for (const auto& k : *keepers) earlier[{pair.Shard, k.UID}] = k.Updated;
  }

  // Written only if the setting is off, and before the layout, so a failure here leaves the layout
  // untouched and the daemons find the setting on when the new entries appear.
  if (!data.Spec.MarloSpec.AutomaticPgRestart) {
    data.Spec.MarloSpec.AutomaticPgRestart = true;
    if (auto err = clusterStore_->PutClusterData(sctx, data)) {
      log_->Errorw("put cluster data error", "error", err);
      return span->SetError(err);
    }
  }
  if (auto err = clusterStore_->PutTureenData(sctx, layout)) {
    return span->SetError(core::Errorw(err, "failed to save tureen data in store: {}", err));
  }
  for (const auto& host : newHosts) {
    if (auto err = client_->WaitRezaradiApplyConfig(sctx, host, clusterName, layout.ClusterUUID, false)) {
      return span->SetError(err);
    }
  }
  log_->Debug("shards config applied");

  std::vector<RepGroup> touched;
  for (const auto& pair : pairs_) {
    auto group = entities::cluster::RepGroupByName(*groups, pair.Shard);
    if (!group) return span->SetError(core::Errorf("could not find shard for shard {}", pair.Shard));
    for (const auto& n : pair.Nodes) {
      // AddKeeper chose the id and any ports not given, so the wait takes them from the layout
      // entry rather than from the node.
      auto entry = layout.Keeper(n.Host, pair.Shard);
      if (!entry) return span->SetError(entry.error());
      // An id without an earlier document passes an empty time, with which PublishedAfter accepts
      // whatever document is there.
      auto before = earlier.find({pair.Shard, entry->UID()});
      if (auto err = waitForKeeper(sctx, *group, n, *entry, before == earlier.end() ? "" : before->second)) {
        return span->SetError(err);
      }
      log_->Debugw("keeper added to shard", "node", n.Host, "shard", pair.Shard);
    }
    touched.push_back(*group);
  }
  if (auto err = clusterStore_->WaitLeaderRWState(sctx, data, touched)) return span->SetError(err);
  if (!noWait_) {
    if (auto err = clusterStore_->WaitFollowersState(sctx, data, touched)) return span->SetError(err);
  }
  return {};
}

// Returns the nodes in the given order with only Host replaced. Duplicates are found by resolved
// address, so a host and an address its daemon lists cannot both be added.
core::Result<std::vector<Node>> AddCase::checkNodeAddresses(const core::Context& ctx, const TureenData& layout,
                                                            const std::string& shard,
                                                            const std::vector<Node>& nodes) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  std::map<std::string, std::string> roles;  // resolved address -> role
  std::vector<Node> out;
  for (const auto& n : nodes) {
    auto address = nodeAddress(sctx, n.Host, layout);
    if (!address) return core::Fail(span->SetError(address.error()));
    if (auto it = roles.find(*address); it != roles.end()) {
      return core::Fail(span->SetError(core::Errorf("{} {} already presents as {}", n.Role.String(), n.Host, it->second)));
    }
    if (*address != n.Host) {
      log_->Warnf("node {} will be added to shard {} as {}", n.Host, shard, *address);
    }
    roles.emplace(*address, n.Role.String());
    Node resolved = n;
    resolved.Host = *address;
    out.push_back(std::move(resolved));
  }
  return out;
}

core::Result<std::string> AddCase::nodeAddress(const core::Context& ctx, const std::string& host,
                                               const TureenData& layout) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  const std::string clusterName = clusterStore_->GetClusterName();
  for (const auto& [layoutHost, entries] : layout.Layout) {
    auto info = client_->GetStatus(sctx, layoutHost, clusterName);
    // A layout host that does not answer might own the address, so the look-up fails instead of
    // treating the node as new. A match on a host asked before it returns first.
    if (info.Status != entities::cluster::DaemonStatusOK) {
      return core::Fail(span->SetError(core::Errorf("cannot add {} to shard, node {} has an unsatisfactory status: {}",
                                                    host, layoutHost, info.Status)));
    }
    for (const auto& ip : info.NetInterfaces) {
      if (ip == host) return layoutHost;
    }
  }
  return host;
}

core::Error AddCase::waitForKeeper(const core::Context& ctx, const RepGroup& group, const Node& node,
                                  const LayoutEntry& entry, const std::string& earlier) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  const std::string& host = node.Host;
  // Shared by the two lambdas: the tact writes the latest finding and the name function shows it
  // in the progress line.
  auto message = std::make_shared<std::string>();
  auto tact = [this, group, host, role = node.Role, entry, earlier,
               message](const core::Context& c) -> waiting::TactResult {
    auto keepers = clusterStore_->GetKeepersInfo(c, group);
    if (!keepers) {
      *message = keepers.error().Text();
      // A failed read does not end the wait; its text becomes the progress message and the keepers
      // are read again at the next look.
      return {.done = false, .message = *message, .err = {}};
    }
    bool standbys = false;
    for (const auto& k : *keepers) {
      if (RunsAsEntry(k, entry, host, role) && PublishedAfter(k, earlier)) {
        *message = fmt::format("node {} is ready", host);
        return {.done = true, .message = *message, .err = {}};
      }
      standbys = standbys || IsLiveStandby(k);
    }
    // Referees are never counted as live standbys, so for them the replica list would say nothing
    // and the second wording is used.
    if (!standbys && role != keeper::RoleReferee) {
      *message = fmt::format("node {} is not in replicas list for shard {}", host, group.MarloName);
    } else {
      *message = fmt::format("node {} not in replication group", host);
    }
    return {.done = false, .message = *message, .err = {}};
  };
  auto name = [host, message] { return fmt::format("waiting for keeper for node {} ... ", host) + *message; };
  waiting::Waiting w;
  w.WithCheckInterval(interval_).WithLogger(log_).WithIndicatorLevels({log_->GetLevel()}).WithTask(
      waiting::NewTask(name, tact));
  // A finished wait passes an empty error through here, which Exec takes as success.
  return span->SetError(w.Start(sctx));
}

}  // namespace vvz::cases::shard::replica::add
