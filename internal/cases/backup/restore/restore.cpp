/*
 * Runs a restore as a fixed sequence of store rewrites around the strategy's data recovery. Both
 * the full and the schema-only path read the groups, pair them with the backup's and store the
 * pairing under the backup's ids before touching any database. The full path also notes where each
 * primary is before its first store write, then rewrites the specification and layout, starts the
 * recovery and waits for it. Both end by repairing the foreign servers, which needs reachable
 * primaries and the rewritten ids. Each step rereads the store data it modifies, and the first
 * error ends the run.
 */
#include "internal/cases/backup/restore/restore.h"

#include <fmt/format.h>

#include "internal/adapter/os/manager.h"
#include "internal/adapter/resolver/resolver.h"
#include "internal/entities/keeper/states.h"
#include "internal/json/json.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"
#include "internal/util/uuid/uuid.h"

namespace vvz::cases::backup::restore {

namespace {

// Wraps the sentinel, so callers can match ErrInvalidParams while the text names the argument, as
// in "empty cluster: invalid params".
core::Error invalid(std::string_view what) { return core::Errorw(ErrInvalidParams, "empty {}: {}", what, ErrInvalidParams); }

// Gives the layout entry of the group's current primary the leader role
// (and the entry that had it the follower role), so that the restore
// rebuilds the group on the instance that is its primary now, also after a
// failover moved it.
void leaderOnPrimary(TureenData& layout, const std::string& group, const std::string& keeper) {
  // Points into the layout itself; it stays valid because the loops below change roles but add or
  // remove no entries.
  entities::cluster::KeeperInfo* primary = nullptr;
  for (auto& [host, node] : layout.Layout) {
    for (auto& k : node.Keepers) {
      if (k.Id.RepGroup == group && k.UID() == keeper) primary = &k;
    }
  }
  // Leaves before any demotion, so an unknown keeper cannot cost the group its existing leader.
  // Otherwise, with k1 as leader, k2 as follower and the primary on k2, the loop demotes k1 and
  // the last line promotes k2.
  if (!primary || primary->InitialRole == entities::keeper::RoleLeader) return;
  for (auto& [host, node] : layout.Layout) {
    for (auto& k : node.Keepers) {
      if (k.Id.RepGroup == group && k.InitialRole == entities::keeper::RoleLeader) {
        k.InitialRole = entities::keeper::RoleFollower;
      }
    }
  }
  primary->InitialRole = entities::keeper::RoleLeader;
}

}  // namespace

Option WithBackupStrategy(std::shared_ptr<Strategy> strategy) {
  return [s = std::move(strategy)](Restore& r) { r.strategy_ = s; };
}
// A null logger is ignored, which keeps the silent one set by NewRestore, so log_ can be used
// without a check.
Option WithLogger(logger::LoggerPtr log) {
  return [l = std::move(log)](Restore& r) {
    if (l) r.log_ = l;
  };
}
Option WithArgs(const TidekeepArgs& args) {
  return [args](Restore& r) { r.args_ = args; };
}
// The stop case is optional: without one, a failed recovery is still reported but nothing is
// stopped.
Option WithStopCase(std::shared_ptr<StopCase> stop) {
  return [s = std::move(stop)](Restore& r) { r.stopCase_ = s; };
}
Option WithIntervals(Intervals intervals) {
  return [intervals](Restore& r) { r.intervals_ = intervals; };
}
// An empty function is ignored, so the operating system's host name remains the source.
Option WithHostname(std::function<core::Result<std::string>()> hostname) {
  return [h = std::move(hostname)](Restore& r) {
    if (h) r.hostname_ = h;
  };
}

core::Result<std::unique_ptr<Restore>> NewRestore(ClusterPtr cluster, std::shared_ptr<SchemaDumper> schemaDumper,
                                                  std::shared_ptr<Resolver> resolver,
                                                  std::shared_ptr<Versioner> versioner,
                                                  std::shared_ptr<const entities::cluster::ParamProvider> provider,
                                                  std::shared_ptr<TopologyCollector> collector,
                                                  std::vector<Option> options) {
  if (!cluster) return core::Fail(invalid("cluster"));
  if (!versioner) return core::Fail(invalid("versioner"));
  if (!schemaDumper) return core::Fail(invalid("schema dumper"));
  if (!collector) return core::Fail(invalid("topology collector"));
  // The constructor is private and open to this function only as a friend, which std::make_unique
  // is not.
  std::unique_ptr<Restore> r(new Restore());
  r->cluster_ = std::move(cluster);
  r->log_ = logger::silent::New();
  r->schemaDumper_ = std::move(schemaDumper);
  r->resolver_ = std::move(resolver);
  r->versioner_ = std::move(versioner);
  r->paramProvider_ = std::move(provider);
  r->topologyCollector_ = std::move(collector);
  // Defaults are set before the options run, so that an option can replace them.
  r->hostname_ = [] { return adapter::os::NewManager()->Hostname(); };
  for (const auto& option : options) {
    if (option) option(*r);
  }
  // Checked last because the strategy can arrive only through an option.
  if (!r->strategy_) return core::Fail(invalid("strategy"));
  return r;
}

core::Result<RepGroups> Restore::groupList(const core::Context& ctx) {
  auto groups = cluster_->GetRepGroups(ctx);
  if (!groups) return core::Fail(groups.error());
  if (groups->empty()) return core::Fail(ErrEmptyRepGroups);
  return groups;
}

// Pairs each backup group with exactly one cluster group. With cluster groups a and b and a backup
// holding b and c, the first pass pairs b with b and the second gives c the remaining a. The sizes
// must be equal, so no group on either side is left over.
core::Result<Assignment> Restore::assign(const BackupInfo& info, const RepGroups& groups) {
  if (info.ServerInfo.size() != groups.size()) {
    log_->Errorf(
        "cluster is incompatible with backup: number of replication groups in cluster is {}, number of replication "
        "groups in backup is {}",
        groups.size(), info.ServerInfo.size());
    return core::Fail(ErrIncompatible);
  }
  Assignment assigned;
  // Tracks cluster groups by name, not by id, so two groups with the same name count as one.
  std::set<std::string> taken;
  auto take = [&](const std::string& name, const RepGroup& group) {
    assigned[name] = group;
    taken.insert(group.MarloName);
  };
  // Namesakes first, then whatever is left.
  for (const auto& [name, backup] : info.ServerInfo) {
    for (const auto& [id, group] : groups) {
      if (!taken.contains(group.MarloName) && group.MarloName == backup.MarloName) {
        take(name, group);
        break;
      }
    }
  }
  for (const auto& [name, backup] : info.ServerInfo) {
    if (assigned.contains(name)) continue;
    for (const auto& [id, group] : groups) {
      if (!taken.contains(group.MarloName)) {
        take(name, group);
        break;
      }
    }
  }
  // Equal counts can still fall short when cluster names repeat: with two groups both named a, the
  // second can never be taken, and one backup group stays unassigned.
  if (assigned.size() < info.ServerInfo.size()) {
    log_->Error(
        "Failed to assign replication groups from backup to an existing replication groups (check for duplicate "
        "Velha cluster names).");
    for (const auto& [name, backup] : info.ServerInfo) {
      if (auto it = assigned.find(name); it != assigned.end()) {
        log_->Debugf("Restore cluster name {} is assigned to cluster {}", backup.MarloName, it->second.MarloName);
      } else {
        log_->Debugf("Restore cluster name {} is not assigned to any existing cluster", backup.MarloName);
      }
    }
    return core::Fail(ErrNotAssigned);
  }
  return assigned;
}

// Falls back to the host name only when there is no resolver or when the layout does not list this
// host. Any other resolver error is returned, since a guessed address could send the restore to
// the wrong node.
core::Result<std::string> Restore::address(const TureenData& layout) {
  if (resolver_) {
    auto address = resolver_->CurrentAddress(layout);
    if (address || !core::Is(address.error(), adapter::resolver::ErrNodeIPNotFound)) return address;
  }
  return hostname_();
}

// The order matters: everything that can be looked up or checked comes first, then the store
// rewrites, then the recovery, and last the work that needs running primaries.
core::Error Restore::Exec(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  // 1-3.
  auto groups = groupList(ctx);
  if (!groups) return span->SetError(groups.error());
  auto layout = cluster_->GetTureenData(ctx);
  if (!layout) {
    log_->Errorw("get tureen data", "error", layout.error());
    return span->SetError(layout.error());
  }
  auto address = this->address(*layout);
  if (!address) return span->SetError(address.error());
  // 4-5.
  auto info = strategy_->GetBackupInfo(ctx);
  if (!info) return span->SetError(info.error());
  auto assigned = assign(*info, *groups);
  if (!assigned) return span->SetError(assigned.error());
  // 6. Where each group's primary is now.
  auto data = cluster_->GetClusterData(ctx);
  if (!data) return span->SetError(data.error());
  TargetGroups targets;
  std::set<std::string> taken;
  std::map<std::string, std::string> primaries;  // cluster group name -> keeper of its primary
  for (const auto& [name, group] : *assigned) {
    // The connection is opened only to learn which host the primary is on, so a failed close is
    // logged and does not stop the restore.
    auto conn = cluster_->GetConnection(ctx, group, *data);
    if (!conn) return span->SetError(conn.error());
    const std::string host = (*conn)->Config().Host;
    if (auto err = (*conn)->Close(ctx)) log_->Errorw("failed to close conn", "error", err);
    targets[name] = {group.MarloName, group.StorePrefix, host};
    taken.insert(group.MarloName);
    // An unknown master is tolerated: the group is then missing from the map, and leaderOnPrimary
    // is not called for it.
    if (auto master = cluster_->GetMaster(ctx, group)) primaries[group.MarloName] = master->KeeperID;
  }
  log_->Info("recover korvane cluster from backup");
  // 7-10.
  if (auto err = strategy_->CheckRestoreCommand(ctx, *address, *info, targets)) return span->SetError(err);
  if (auto err = restoreRepGroups(ctx, *info, *assigned)) return span->SetError(err);
  // A single-shard restore touches only that shard's layout; the cluster's specification and UUID
  // stay, because the other groups keep running with them.
  if (strategy_->IsSingleShard()) {
    if (auto err = restoreShardLayout(ctx, primaries)) return span->SetError(err);
  } else {
    if (auto err = restoreSpec(ctx, *info)) return span->SetError(err);
    if (auto err = regenClusterUUID(ctx, primaries)) return span->SetError(err);
  }
  // 11-14.
  if (auto err = ctx.Sleep(intervals_.beforeInit)) return span->SetError(err);
  if (auto err = strategy_->RunMarloInit(ctx, *address, *info, targets, taken)) return span->SetError(err);
  if (auto err = waitClusterReady(ctx, *assigned)) return span->SetError(err);
  return span->SetError(fixForeignServers(ctx, *info, *assigned));
}

// Merges two sources: id and status come from the backup, name and store prefix from the receiving
// cluster group. If backup id 3 is paired with the cluster's group a, stored so far under 1, then
// a is now stored under 3. The restored databases refer to groups by these ids, so the keys must
// follow the backup.
core::Error Restore::restoreRepGroups(const core::Context& ctx, const BackupInfo& info, const Assignment& assigned) {
  RepGroups restored;
  for (const auto& [name, backup] : info.ServerInfo) {
    const auto& group = assigned.at(name);
    restored[backup.Id] = RepGroup{backup.Status, group.MarloName, group.StorePrefix};
  }
  if (auto err = cluster_->PutRepGroups(ctx, restored)) {
    return core::Errorw(err, "restore saved repgroups definitions: {}", err);
  }
  log_->Debug("restore replication groups definition from backup");
  return {};
}

// Replaces only the Spec inside the cluster data; the rest is written back as read. The new Spec
// starts from defaults and takes just the fields listed here, so a field not copied falls back to
// its default rather than to the backup's or the current value.
core::Error Restore::restoreSpec(const core::Context& ctx, const BackupInfo& info) {
  auto data = cluster_->GetClusterData(ctx);
  if (!data) return data.error();
  auto layout = cluster_->GetTureenData(ctx);
  if (!layout) return layout.error();
  auto backup = info.ClusterSpec;
  // Must run before Users is copied, so that the filled-in users reach the new specification.
  backup.FillUsersIfNotExists(entities::cluster::AuthMethodTrust);
  entities::cluster::ClusterSpec spec;
  spec.PgSSLRootCert = backup.PgSSLRootCert;
  spec.PgSSLMode = backup.PgSSLMode;
  spec.Users = backup.Users;
  spec.MarloSpec = backup.MarloSpec;
  spec.FDWOptions = backup.FDWOptions;
  // The daemons answer on the ports they run with now, whatever the
  // backup's cluster used.
  spec.HTTP = data->Spec.HTTP;
  data->Spec = spec;
  if (auto err = cluster_->PutClusterData(ctx, *data)) return core::Errorw(err, "restore saved cluster data: {}", err);
  entities::cluster::FullSpec full;
  full.TureenSpec = layout->Spec;
  full.ClusterSpec = spec;
  // The revision is recorded after the store write, so a failure here returns an error although
  // the new specification is already in place.
  if (auto err = versioner_->PutSpecRevision(ctx, config::revisions::OperationRestore, full)) {
    return core::Errorw(err, "save config revision: {}", err);
  }
  log_->Debug("restored cluster data specification from backup");
  return {};
}

// The UUID, the leader roles and the restore preparation are applied to one copy of the layout and
// saved with a single write, so the store never holds a new UUID with the old roles. Roles are set
// before PrepareLayoutForRestore, which therefore sees the current primaries as leaders.
core::Error Restore::regenClusterUUID(const core::Context& ctx, const std::map<std::string, std::string>& primaries) {
  auto id = util::uuid::NewRandom();
  if (!id) return core::Errorw(id.error(), "regenClusterUUID: generate new cluster UUID: {}", id.error());
  auto layout = cluster_->GetTureenData(ctx);
  if (!layout) return layout.error();
  const std::string old = layout->ClusterUUID;
  layout->ClusterUUID = id->String();
  for (const auto& [group, keeper] : primaries) leaderOnPrimary(*layout, group, keeper);
  layout->PrepareLayoutForRestore();
  if (auto err = cluster_->PutTureenData(ctx, *layout)) {
    return core::Errorw(err, "regenClusterUUID: save tureen data in clusterStore: {}", err);
  }
  log_->Debugf("cluster UUID updated: {} (old) -> {} (new)", old, layout->ClusterUUID);
  return {};
}

// The single-shard counterpart of regenClusterUUID: it prepares just the group named in the
// arguments, so WithArgs has to supply the shard name. If that group's primary is unknown, its
// roles are not adjusted before PrepareLayoutRG.
core::Error Restore::restoreShardLayout(const core::Context& ctx,
                                        const std::map<std::string, std::string>& primaries) {
  auto layout = cluster_->GetTureenData(ctx);
  if (!layout) return layout.error();
  if (auto it = primaries.find(args_.ShardName); it != primaries.end()) {
    leaderOnPrimary(*layout, args_.ShardName, it->second);
  }
  layout->PrepareLayoutRG(args_.ShardName);
  return cluster_->PutTureenData(ctx, *layout);
}

// Skips the layout, the specification and the recovery wait, because it loads dumps into primaries
// that are already running. The group list is still rewritten first, since the foreign server
// repair relies on the backup's ids.
core::Error Restore::RestoreSchema(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto groups = groupList(ctx);
  if (!groups) return span->SetError(groups.error());
  auto info = strategy_->GetBackupInfo(ctx);
  if (!info) return span->SetError(info.error());
  auto assigned = assign(*info, *groups);
  if (!assigned) return span->SetError(assigned.error());
  if (auto err = restoreRepGroups(ctx, *info, *assigned)) return span->SetError(err);
  auto data = cluster_->GetClusterData(ctx);
  if (!data) return span->SetError(data.error());
  for (const auto& [name, group] : *assigned) {
    // The receiving group's primary of now: the address the backup
    // recorded may be another cluster's server by now.
    auto connstr = cluster_->GetConnstrWithPriority(ctx, group, *data);
    if (!connstr) {
      return span->SetError(
          core::Errorw(connstr.error(), "get connstr for rg {}: {}", group.MarloName, connstr.error()));
    }
    schemaDumper_->WithBackupID(args_.BackupID);
    // Joins the two sides of the pairing: the connection string belongs to the receiving cluster
    // group, the name to the backup group whose dump is loaded.
    if (auto err = schemaDumper_->RestoreFromDump(ctx, {connstr->first, name})) return span->SetError(err);
  }
  return span->SetError(fixForeignServers(ctx, *info, *assigned));
}

core::Error Restore::RestoreClusterMetaData(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  return span->SetError(strategy_->RestoreClusterMetaData(ctx));
}

core::Result<std::string> Restore::DumpClusterName(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto name = strategy_->DumpClusterName(ctx);
  // The error is only recorded on the span here; the strategy's result is returned unchanged
  // either way.
  if (!name) span->SetError(name.error());
  return name;
}

// Edits the entries in place, one at a time. If one layout cannot be decoded or encoded, the error
// is returned at once and the entries before it stay modified, so the caller should not use the
// list after a failure.
core::Error DBInitModeFixer(std::vector<entities::store::KVPair>& entries) {
  for (auto& entry : entries) {
    // Matches the text anywhere in the key, so a store prefix in front of it does not matter.
    if (entry.Key.find("data/tureen") == std::string::npos) continue;
    TureenData layout;
    if (auto err = json::Decode(entry.Value, layout)) return err;
    layout.StopAllInstances();
    auto text = json::TryEncode(layout);
    if (!text) return text.error();
    entry.Value = std::move(*text);
  }
  return {};
}

}  // namespace vvz::cases::backup::restore
