/*
 * Turns a list of hosts into new replication groups of a running cluster. The With calls collect
 * the request; Exec then works in a fixed order: checks against the stored layout and groups,
 * edits of an in-memory layout, writes of shard documents, cluster data and layout, waits for the
 * new instances, the join, and a rebalance if a service was given. NameGroups fixes the id and
 * name of each pair once, and later steps match the two lists by index. A failure between the
 * first shard document and the end of the join is undone for the groups whose id is not in
 * joined_.
 */
#include "internal/cases/node/add/add.h"

#include <algorithm>
#include <set>

#include "internal/core/format.h"
#include "internal/entities/cluster/shard_name.h"
#include "internal/entities/keeper/states.h"
#include "internal/global/global.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::cases::node::add {

namespace {

std::vector<std::string> Hosts(const std::vector<ShardNode>& pairs) {
  std::vector<std::string> out;
  for (const auto& p : pairs) out.push_back(p.node.Host);
  return out;
}

std::string JoinHosts(const std::vector<std::string>& hosts) {
  std::string out;
  for (const auto& h : hosts) out += (out.empty() ? "" : ",") + h;
  return out;
}

}  // namespace

core::Result<std::vector<std::pair<int, std::string>>> NameGroups(const RepGroups& stored,
                                                                   const std::vector<ShardNode>& pairs) {
  std::vector<std::pair<int, std::string>> out;
  std::set<int> taken;
  // Named and unnamed pairs share this counter. If it starts at 3 and the store lists no id from 3
  // on, the pairs "", "shard-7", "" get the ids 3, 7 and 8.
  int next = entities::cluster::NextRgID(stored);
  for (const auto& p : pairs) {
    std::string name = p.shard;
    if (!name.empty()) {
      auto id = entities::cluster::RgID(name);
      if (!id) return core::Fail(id.error());
      // A given name moves the counter too, up or down. Whether the store already lists that name
      // is not checked here; Exec does so before the call.
      next = *id;
    } else {
      while (stored.contains(next)) ++next;
      name = entities::cluster::CalcRgName(next);
    }
    // Two new groups of one id would replace each other.
    if (!taken.insert(next).second) return core::Fail(ErrShardAlreadyExists);
    out.emplace_back(next, name);
    ++next;
  }
  return out;
}

// Checks nothing itself; NewCase does. rebalance_ stays null until WithRebalance.
Case::Case(ClusterPtr cluster, RezaradiPtr daemons, ResolverPtr resolver, exec::CommandFactoryPtr commands,
           pg::broadcast::BuilderFactoryPtr builders, std::shared_ptr<const entities::cluster::ParamProvider> params)
    : cluster_(std::move(cluster)),
      builders_(std::move(builders)),
      daemons_(std::move(daemons)),
      resolver_(std::move(resolver)),
      log_(logger::silent::New()),
      commands_(std::move(commands)),
      params_(std::move(params)),
      toolsDir_(global::KorvaneBinPath()) {}

core::Result<CasePtr> NewCase(ClusterPtr cluster, RezaradiPtr daemons, ResolverPtr resolver,
                              exec::CommandFactoryPtr commands, pg::broadcast::BuilderFactoryPtr builders,
                              std::shared_ptr<const entities::cluster::ParamProvider> params) {
  // The first missing dependency in this order decides the message. Each message wraps
  // ErrInvalidParam, so a caller can test for that one error.
  if (!cluster) return core::Fail(core::Errorw(ErrInvalidParam, "empty cluster: {}", ErrInvalidParam));
  if (!daemons) return core::Fail(core::Errorw(ErrInvalidParam, "empty korvaned client: {}", ErrInvalidParam));
  if (!resolver) return core::Fail(core::Errorw(ErrInvalidParam, "resolver not set: {}", ErrInvalidParam));
  if (!commands) return core::Fail(core::Errorw(ErrInvalidParam, "command factory not set: {}", ErrInvalidParam));
  if (!builders) return core::Fail(core::Errorw(ErrInvalidParam, "builder factory not set: {}", ErrInvalidParam));
  return std::make_shared<Case>(std::move(cluster), std::move(daemons), std::move(resolver), std::move(commands),
                                std::move(builders), std::move(params));
}

Case& Case::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}

Case& Case::WithNodes(const std::vector<std::string>& hosts) {
  // The empty name leaves the choice to NameGroups, and the leader role is the one Exec demands of
  // each pair. Repeated calls add up.
  for (const auto& h : hosts) pairs_.push_back({"", entities::cluster::NewDefaultNode(h, entities::keeper::RoleLeader)});
  return *this;
}

Case& Case::WithShardNodes(const std::vector<ShardNode>& pairs) {
  pairs_.insert(pairs_.end(), pairs.begin(), pairs.end());
  return *this;
}

Case& Case::WithRebalance(RebalanceServicePtr service) {
  // Unlike WithLogger, a null is stored as well: Exec then ends after the join without a
  // rebalance.
  rebalance_ = std::move(service);
  return *this;
}

Case& Case::WithToolsDir(std::string dir) {
  if (!dir.empty()) toolsDir_ = std::move(dir);
  return *this;
}

std::string Case::tool(const char* name) const { return toolsDir_ + "/" + name; }

// Up to the first ShardInit an error returns directly, since nothing is written yet. From there
// until the join has succeeded it goes through takeBack. A failed rebalance returns directly
// again, because the groups are part of the cluster by then.
core::Error Case::Exec(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  if (pairs_.empty()) return span->SetError(ErrEmptyNodeList);
  const auto hosts = Hosts(pairs_);
  span->AddAttrs({{"nodes", JoinHosts(hosts)}});

  auto docs = cluster_->GetTureenAndClusterData(sctx);
  if (!docs) {
    log_->Errorw("get tureen/cluster data", "error", docs.error());
    return span->SetError(docs.error());
  }
  // Local copies: edits of layout and data reach the store only through PutTureenData and
  // PutClusterData.
  auto [layout, data] = std::move(*docs);
  auto stored = cluster_->GetRepGroups(sctx);
  if (!stored) {
    log_->Errorw("get repgroups", "error", stored.error());
    return span->SetError(stored.error());
  }
  for (const auto& [id, g] : *stored) {
    if (g.Status != entities::cluster::RepGroupStatusReady) return span->SetError(ErrNotReadyRepGroups);
  }
  // Must run before the new hosts enter layout below: validateNode refuses a host it finds there,
  // so the run would refuse its own nodes.
  for (const auto& p : pairs_) {
    if (auto err = validateNode(sctx, p.node.Host, layout)) return span->SetError(err);
  }
  // Only a given name can clash here; for an unnamed pair NameGroups skips the stored ids.
  for (const auto& [id, g] : *stored) {
    for (const auto& p : pairs_) {
      if (!p.shard.empty() && p.shard == g.MarloName) return span->SetError(ErrShardAlreadyExists);
    }
  }
  // Every pair is checked before anything is written: its role, its name,
  // and that no two pairs ask for the same group.
  for (const auto& p : pairs_) {
    if (p.node.Role != entities::keeper::RoleLeader) return span->SetError(ErrRoleNotLeader);
  }
  auto names = NameGroups(*stored, pairs_);
  if (!names) return span->SetError(names.error());
  for (const auto& p : pairs_) layout.Layout.try_emplace(p.node.Host);
  // The entries go into the layout here, in memory: one the layout refuses
  // (ports no instance can listen on) stops the run before anything is
  // written.
  for (size_t i = 0; i < pairs_.size(); ++i) {
    if (auto err = layout.AddKeeper((*names)[i].second, pairs_[i].node)) return span->SetError(err);
  }

  // A reference into data, so the change of AutomaticPgRestart below is part of what
  // PutClusterData writes.
  auto& tmpl = data.Spec.MarloSpec;
  if (tmpl.MinSynchronousStandbys && *tmpl.MinSynchronousStandbys != 0) return span->SetError(ErrMinSyncStandbys);

  // The last step before the first write: the daemon of each new host must have applied the
  // configuration of this ClusterUUID.
  for (const auto& p : pairs_) {
    if (auto err = daemons_->WaitRezaradiApplyConfig(sctx, p.node.Host, cluster_->GetClusterName(),
                                                     layout.ClusterUUID, false))
      return span->SetError(err);
  }

  log_->Info("Initialize shard instances...");
  RepGroups fresh;
  std::map<int, std::string> hostOf;
  bool layoutSaved = false;
  // From the first shard document on, a failure takes back what this run
  // wrote for the groups that did not join: their shard documents and
  // layout entries (under a time of its own, also after an interrupt).
  auto takeBack = [&](core::Error err) {
    auto [bctx, cancel] = core::Detached(sctx, std::chrono::seconds(30));
    // The copy holds all new entries; dropping those of the groups not joined keeps the joined
    // ones in the layout.
    TureenData kept = layout;
    for (const auto& [id, g] : fresh) {
      if (joined_.contains(id)) continue;
      // Errors of the undo are logged and the loop goes on; the caller gets the error that started
      // it.
      if (auto derr = cluster_->DeleteShardData(bctx, g))
        log_->Errorw("take back shard data", "shard", g.MarloName, "error", derr);
      if (layoutSaved) {
        if (auto rerr = kept.RemoveKeeper(hostOf[id], g.MarloName)) log_->Errorw("take back layout entry", "error", rerr);
      }
    }
    if (layoutSaved) {
      if (auto perr = cluster_->PutTureenData(bctx, kept))
        log_->Errorw("take back layout", "error", perr);
    }
    cancel();
    return span->SetError(err);
  };
  for (size_t i = 0; i < pairs_.size(); ++i) {
    const auto& [id, name] = (*names)[i];
    RepGroup g{entities::cluster::RepGroupStatusAdding, name, cluster_->CalcMarloKey()};
    // Recorded before ShardInit, so that a group whose ShardInit fails is taken back as well.
    fresh[id] = g;
    hostOf[id] = pairs_[i].node.Host;
    if (auto err = cluster_->ShardInit(sctx, g, tmpl)) return takeBack(err);
  }
  if (!tmpl.AutomaticPgRestart) {
    tmpl.AutomaticPgRestart = true;
    if (auto err = cluster_->PutClusterData(sctx, data)) {
      log_->Errorw("put cluster data error", "error", err);
      return takeBack(err);
    }
  }
  if (auto err = cluster_->PutTureenData(sctx, layout))
    return takeBack(core::Errorw(err, "failed to save tureen data in store: {}", err));
  // Set only after the write succeeded. Until then takeBack deletes shard documents but leaves the
  // stored layout alone.
  layoutSaved = true;

  log_->Info("Waiting for shard daemons to start... make sure korvaned daemons are running on the nodes");
  for (const auto& [id, g] : fresh) {
    // pending_restart marks a setting whose new value needs a server restart. One such row makes
    // bool_or true and r false, so r turns true only when no restart is outstanding.
    if (auto err = cluster_->WaitRepGroupGoingOnline(sctx, data, g, "select not bool_or(pending_restart) r from pg_settings"))
      return takeBack(err);
  }
  std::vector<RepGroup> list;
  for (const auto& [id, g] : fresh) list.push_back(g);
  if (auto err = cluster_->WaitLeaderRWState(sctx, data, list)) return takeBack(err);

  log_->Info("Adding repgroups...");
  if (auto err = addRepGroups(sctx, fresh)) {
    log_->Error(
        "adding nodes failed; please run 'korvanectl cleanup --after-node-operation --processrepgroups' to remove "
        "what the failed join left (maintenance mode, partial groups, leftovers of the global-table copy)");
    return takeBack(core::Errorw(err, "failed to add {} repgroups, err: {}", fresh.size(), err));
  }
  if (rebalance_) {
    if (auto err = rebalance_->EvenRebalance(sctx, true)) {
      log_->Errorw("failed to run rebalance task", "error", err);
      return span->SetError(core::Errorw(err, "failed to run rebalance task: {}", err));
    }
  }
  log_->Infow("Successfully added nodes to the cluster", "nodes", hosts);
  return {};
}

// Asks the daemons of the layout anew for each candidate: two new hosts and three existing ones
// mean six GetStatus calls if none fails.
core::Error Case::validateNode(const core::Context& ctx, const std::string& host, const TureenData& layout) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"node", host}});
  if (auto err = resolver_->ValidateAddress(host)) return span->SetError(err);
  // A host of the layout already runs instances of the cluster.
  if (layout.Layout.contains(host))
    return span->SetError(core::Errorf("node {} is already in the cluster as {}", host, host));
  for (const auto& [other, entries] : layout.Layout) {
    auto info = daemons_->GetStatus(sctx, other, cluster_->GetClusterName());
    if (info.Status != "OK")
      return span->SetError(
          core::Errorf("cannot add {}, node {} has an unsatisfactory status: {}", host, other, info.Status));
    // Finds a machine that is in the layout under another name or address. The comparison is by
    // text with the interfaces its daemon reports.
    if (std::find(info.NetInterfaces.begin(), info.NetInterfaces.end(), host) != info.NetInterfaces.end())
      return span->SetError(core::Errorf("node {} is already in the cluster as {}", host, other));
  }
  return {};
}

}  // namespace vvz::cases::node::add
