/*
 * Takes hosts out of a running cluster. Exec works on a copy of the layout, sorts the affected
 * groups into those that keep an instance elsewhere and those that do not, and then calls the
 * helpers in a fixed order: switchovers, group removal, log deletion, layout save, wait for
 * leaders, membership cleanup. The new layout is stored only after the groups are gone, so a run
 * that failed earlier can be repeated with the same hosts. Errors are recorded on the tracing span
 * and end the run.
 */
#include "internal/cases/node/rm/rm.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::cases::node::rm {

namespace {

// The separator is added only once there is output, so {"a", "b"} with "," gives "a,b" and an
// empty list gives an empty string.
std::string Joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += sep;
    out += i;
  }
  return out;
}

// Closes a broadcaster when the scope ends, early returns included. A null pointer is allowed, so
// a closer can be declared before its broadcaster exists.
struct Closer {
  pg::broadcast::BroadcasterPtr b;
  ~Closer() {
    if (b) b->Close();
  }
};

}  // namespace

Case::Case(ClusterPtr cs, RebalanceServicePtr rebalance, pg::broadcast::BuilderFactoryPtr factory,
           SwitchoverPtr switchover, std::vector<std::string> nodes)
    : log_(logger::silent::New()),
      cs_(std::move(cs)),
      switchover_(std::move(switchover)),
      rebalanceService_(std::move(rebalance)),
      builderFactory_(std::move(factory)),
      nodes_(std::move(nodes)) {}

Case& Case::WithLogger(logger::LoggerPtr log) {
  // A null logger is ignored, which keeps the silent one set by the constructor.
  if (log) log_ = std::move(log);
  return *this;
}

core::Result<CasePtr> NewCase(ClusterPtr cs, RebalanceServicePtr rebalance, pg::broadcast::BuilderFactoryPtr factory,
                              SwitchoverPtr switchover, std::vector<std::string> nodes) {
  // The constructor checks nothing, so cases should be made here. Null collaborators give
  // ErrInvalidParam, while an empty host list gives a plain error.
  if (!cs) return core::Fail(core::Errorw(ErrInvalidParam, "cluster not set: {}", ErrInvalidParam));
  if (!rebalance) return core::Fail(core::Errorw(ErrInvalidParam, "rebalance service not set: {}", ErrInvalidParam));
  if (!factory) return core::Fail(core::Errorw(ErrInvalidParam, "builder factory not set: {}", ErrInvalidParam));
  if (!switchover) return core::Fail(core::Errorw(ErrInvalidParam, "switchover case not set: {}", ErrInvalidParam));
  if (nodes.empty()) return core::Fail(core::New("node list is empty"));
  return std::make_shared<Case>(std::move(cs), std::move(rebalance), std::move(factory), std::move(switchover),
                                std::move(nodes));
}

core::Error Case::switchoverRemovedNode(const core::Context& parent, const RepGroup& group,
                                        const RemovalSet& removal) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto master = cs_->GetMaster(ctx, group);
  if (!master) {
    log_->Errorw("get master", "error", master.error());
    return span->SetError(core::Errorw(master.error(), "get cluster data: {}", master.error()));
  }
  // The primary already sits on a host that stays, so there is nothing to move.
  if (!removal.contains(master->Address)) return {};
  auto slaves = cs_->GetSlaves(ctx, group);
  if (!slaves) {
    log_->Errorw("get slaves", "error", slaves.error());
    return span->SetError(core::Errorw(slaves.error(), "get keepers: {}", slaves.error()));
  }
  const Endpoint* chosen = nullptr;
  int best = 0;
  for (const auto& s : *slaves) {
    if (removal.contains(s.Address)) continue;
    // With >= a tie goes to the later keeper: priorities 10, 20, 20 pick the third. Priority 0 is
    // eligible because best starts at 0, but a negative priority is never chosen.
    if (s.Priority >= best) {
      chosen = &s;
      best = s.Priority;
    }
  }
  if (!chosen) return span->SetError(core::Errorf("no keeper founded except master {}", master->Address));
  if (auto err = switchover_->Exec(ctx, group.MarloName, chosen->Address)) {
    log_->Errorw("switchover node to new master", "shard", group.MarloName, "new master", chosen->Address, "error",
                 err);
    return span->SetError(err);
  }
  return {};
}

core::Error Case::removeVelhaNodes(const core::Context& parent, const RepGroup& group, const ClusterData& data,
                                   const std::vector<int>& uids) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto conn = cs_->GetVelhaConnection(ctx, group, data);
  if (!conn) {
    log_->Errorw("get connection to Velha", "error", conn.error());
    return span->SetError(conn.error());
  }
  // Closes the connection on each way out, including the returns inside the loop. It holds ctx by
  // reference and so must be declared after it; the result of Close is dropped.
  struct ConnCloser {
    pg::connect::ConnectPtr c;
    const core::Context& ctx;
    ~ConnCloser() { (void)c->Close(ctx); }
  } closer{*conn, ctx};
  for (int uid : uids) {
    bool removed = false;
    if (auto err = (*conn)->QueryRow(ctx, "SELECT velha.remove_node($1)", {uid}).Scan(removed)) {
      log_->Errorw("remove node", "node", uid, "error", err);
      return span->SetError(core::Errorw(err, "remove node: {}", err));
    }
    // A false answer counts as a failure just like a query error, and the remaining ids are not
    // tried.
    if (!removed) {
      log_->Errorw("can't remove node", "node", uid);
      return span->SetError(core::Errorf("can't remove node {}", uid));
    }
  }
  return {};
}

// Takes groups by value because the copy is cut down to the remaining groups, which are then both
// the broadcasters' targets and the list saved at the end. The caller's map keeps its entries.
core::Error Case::rmRepGroups(const core::Context& parent, const std::vector<std::string>& names,
                              const ClusterData& data, RepGroups groups) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  std::vector<int> ids;
  std::vector<RepGroup> removed;
  for (const auto& name : names) {
    // The map is keyed by id, so a name needs a linear search. Id and group are copied out before
    // the erase, which invalidates the iterator.
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& kv) { return kv.second.MarloName == name; });
    if (it == groups.end()) {
      return span->SetError(core::Errorf("there is no replication group named {} in the cluster", name));
    }
    ids.push_back(it->first);
    removed.push_back(it->second);
    groups.erase(it);
  }
  // Only the remaining groups are checked, so a group that is not ready can itself be removed. If
  // group 2 is not ready, removing group 1 alone fails, while removing group 2 passes.
  for (const auto& [id, g] : groups) {
    if (g.Status != entities::cluster::RepGroupStatusReady) {
      return span->SetError(core::New(
          "you should remove all not ready replication groups before removing other replication groups from the "
          "cluster"));
    }
  }
  auto builder = builderFactory_->NewBuilder(cs_, data, groups);
  builder->WithLogger(log_);
  auto fail = [&](const core::Error& cause, std::string_view format) {
    auto err = core::WrapText(fmt::format(fmt::runtime(format), cause.Text()), cause);
    log_->Error(err.Text());
    return span->SetError(err);
  };
  auto a = builder->Build(ctx);
  if (!a) return fail(a.error(), "failed to create broadcaster: {}");
  // Locals are destroyed in reverse order, so closeB is declared after closeA even though it is
  // still empty here.
  Closer closeA{*a};
  Closer closeB{};
  auto& A = **a;
  A.Begin(ctx);
  log_->Debug("Waiting for extension lock...");
  // A transaction-level advisory lock lasts until the transaction ends, so A stays open through
  // the data move and the work on the global tables.
  A.Exec(ctx, "select pg_advisory_xact_lock('korvane.repgroups'::regclass::bigint)");
  if (auto err = A.Status(ctx)) {
    log_->Errorw("sync with broadcaster", "error", err);
    return span->SetError(core::Errorw(err, "failed to sync with broadcaster: {}", err));
  }
  log_->Debug("Enabling korvane maintenance...");
  A.Exec(ctx, "select korvane.enable_maintenance()");
  if (auto err = A.Status(ctx)) {
    log_->Errorw("broadcaster korvane.enable_maintenance()", "error", err);
    return span->SetError(core::Errorw(err, "broadcaster korvane.enable_maintenance() error: {}", err));
  }
  // Runs while the groups are still registered, before their rows and servers are dropped. The
  // false is takeLock; A already holds the extension lock here.
  if (auto err = rebalanceService_->MoveDataFromRGs(ctx, ids, false)) {
    log_->Errorw("move data from removed repgroups", "error", err);
    return span->SetError(core::Errorw(err, "failed to move data from removed repgroups: {}", err));
  }
  // A second broadcaster is needed because the table lock has to be committed while A's
  // transaction stays open.
  auto b = builder->Build(ctx);
  if (!b) {
    log_->Errorw("failed to create broadcaster", "error", b.error());
    return span->SetError(core::Errorw(b.error(), "failed to create broadcaster: {}", b.error()));
  }
  // Closed before A.
  closeB.b = *b;
  auto& B = **b;
  B.Begin(ctx);
  log_->Debug("Locking all global tables...");
  B.Exec(ctx, "select korvane.lock_global_tables()");
  if (auto err = B.Commit(ctx, true)) return fail(err, "failed to sync with broadcaster: {}");

  // From here on the global tables are locked on every remaining group:
  // every way out unlocks them again, a failure as well as success.
  auto unlock = [&](const core::Context& c) -> core::Error {
    B.Begin(c);
    B.Exec(c, "select korvane.lock_global_tables(false)");
    return B.Commit(c, true);
  };
  auto failLocked = [&](core::Error err) {
    // A ends first: its open transaction holds the extension lock.
    A.Close();
    // The caller's context may already be cancelled or expired, so the unlock gets a fresh one
    // limited to 30 seconds. An unlock error is only logged, and the original error is returned.
    auto [uctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(30));
    if (auto uerr = unlock(uctx)) {
      log_->Errorw("failed to unlock global tables", "error", uerr);
    }
    cancel();
    return err;
  };

  // For id 3 this deletes row 3 and drops the server korvane_rg_3 with its dependent objects. The
  // "if exists" lets a repeated run pass when the server is already gone.
  for (int id : ids) {
    A.Exec(ctx, fmt::format("delete from korvane.repgroups where id = {}", id));
    A.Exec(ctx, fmt::format("drop server if exists korvane_rg_{} cascade", id));
  }
  A.Exec(ctx, "select korvane.recreate_global_table_objects(relid) from korvane.global_tables");
  if (auto err = A.Status(ctx)) return failLocked(fail(err, "failed to sync with broadcaster: {}"));
  // Done before A commits, so a failure here still ends with A closed uncommitted.
  if (auto err = cs_->DisableKorvaneMaintenance(ctx, *builderFactory_)) {
    return failLocked(
        span->SetError(core::Errorw(err, "failed to disable korvane extension maintenance: {}", err)));
  }
  if (auto err = A.Commit(ctx, true)) return failLocked(fail(err, "bcst failed: {}"));
  if (auto err = unlock(ctx)) return fail(err, "failed to unlock global tables: {}");

  for (const auto& g : removed) {
    if (auto err = cs_->DeleteShardData(ctx, g)) {
      log_->Errorf(
          "failed to delete repgroup data in store: {}\nNote that rg was already removed from other rgs, so removal "
          "needs to be retried",
          err.Text());
      return span->SetError(err);
    }
  }
  // Saved after the shard data is deleted: if a deletion fails, the stored list still names the
  // removed groups and a repeated run finds them again.
  if (auto err = cs_->PutRepGroups(ctx, groups)) {
    log_->Errorf(
        "failed to save repgroup data in store: {}\n Note that rg was already removed from other rgs, so removal "
        "needs to be retried",
        err.Text());
    return span->SetError(err);
  }
  log_->Infof("Successfully deleted repgroups {} from the store", Joined(names, ", "));
  return {};
}

core::Error Case::Exec(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"nodes", Joined(nodes_, ",")}});

  auto layout = cs_->GetTureenData(ctx);
  if (!layout) return span->SetError(layout.error());
  auto data = cs_->GetClusterData(ctx);
  if (!data) return span->SetError(data.error());

  // Checked before anything changes. An unset minimum counts as 1: with a count of 1 a configured
  // 2 is refused and an unset value passes, while a count of 0 refuses the unset value too.
  const uint16_t count = entities::cluster::CalcMinimalMinSynchronousStandbys(*layout, nodes_);
  const uint16_t minimum = data->Spec.MarloSpec.MinSynchronousStandbys.value_or(1);
  if (minimum > count) return span->SetError(core::Errorf("require set MinSynchronousStandbys = {}", count));

  auto groups = cs_->GetRepGroups(ctx);
  if (!groups) {
    log_->Errorw("get repgroups", "error", groups.error());
    return span->SetError(core::Errorw(groups.error(), "get repgroups error: {}", groups.error()));
  }

  RemovalSet removal;
  for (const auto& host : nodes_) {
    auto it = layout->Layout.find(host);
    if (it == layout->Layout.end()) {
      log_->Warnw("node not found in the cluster. skip", "node", host);
      continue;
    }
    // The node layout is copied because its original entry is erased from the layout below. A host
    // listed twice yields one entry.
    removal[host] = it->second;
  }

  // Group name to the group and the removed instances it loses.
  std::map<std::string, std::pair<RepGroup, std::vector<int>>> survivors;
  for (const auto& [host, nl] : removal) {
    layout->Layout.erase(host);
    for (const auto& entry : nl.Keepers) {
      bool survives = false;
      for (const auto& [other, onl] : layout->Layout) {
        // Removed hosts not yet reached by the outer loop are still in the layout, so they must be
        // skipped. With a group on h1, h2 and h3 and the first two leaving, only h3 makes it
        // survive.
        if (removal.contains(other)) continue;
        for (const auto& k : onl.Keepers) survives = survives || k.Id.RepGroup == entry.Id.RepGroup;
      }
      auto group = entities::cluster::RepGroupByName(*groups, entry.Id.RepGroup);
      if (!group) return span->SetError(core::Errorf("no rg found {}", entry.Id.RepGroup));
      if (survives) {
        // A group that loses several instances gets one entry that gathers all their ids, so it is
        // switched over and waited for once.
        auto& s = survivors[group->MarloName];
        s.first = *group;
        s.second.push_back(entry.Id.Uid);
      }
    }
  }

  for (const auto& [name, s] : survivors) {
    log_->Infow("switchover", "shard", name);
    if (auto err = switchoverRemovedNode(ctx, s.first, removal)) {
      std::vector<std::string> hosts;
      for (const auto& [h, nl] : removal) hosts.push_back(h);
      log_->Errorw("switchover node to new master", "node", Joined(hosts, ","), "error", err);
      return span->SetError(err);
    }
  }

  std::vector<std::string> removedGroups;
  for (const auto& [id, g] : *groups) {
    // The removed hosts are already erased from this layout, so a group found missing has no
    // instance on the hosts that stay.
    if (!layout->CheckRepGroupExists(g.MarloName)) removedGroups.push_back(g.MarloName);
  }
  // Some group must remain to take the data. An empty group list fails here as well, since 0
  // equals 0.
  if (removedGroups.size() == groups->size()) return span->SetError(core::New("unable to remove all nodes"));
  if (!removedGroups.empty()) {
    log_->Infof("Removing repgroups {}", Joined(removedGroups, ", "));
    if (auto err = rmRepGroups(ctx, removedGroups, *data, *groups)) return span->SetError(err);
  }

  for (const auto& [host, nl] : removal) {
    if (auto err = cs_->DeleteNodeLogs(ctx, host)) {
      log_->Errorw("delete node logs", "error", err);
      return span->SetError(core::Errorw(err, "failed to delete node {} logs {}", host, err));
    }
  }
  // First write of the shortened layout; until now the store still lists the hosts, so a repeated
  // run does not skip them as unknown.
  if (auto err = cs_->PutTureenData(ctx, *layout)) {
    log_->Errorw("put tureen data", "error", err);
    return span->SetError(core::Errorw(err, "failed to save tureen data in store: {}", err));
  }
  std::vector<RepGroup> waitFor;
  for (const auto& [name, s] : survivors) waitFor.push_back(s.first);
  // The surviving groups' leaders are waited for before their membership is edited in the next
  // loop.
  if (auto err = cs_->WaitLeaderRWState(ctx, *data, waitFor)) {
    log_->Errorw("wait leader rw state", "error", err);
    return span->SetError(err);
  }
  for (const auto& [name, s] : survivors) {
    log_->Debugw("remove velha nodes", "shard", name, "nodes", fmt::format("{}", fmt::join(s.second, ",")));
    if (auto err = removeVelhaNodes(ctx, s.first, *data, s.second)) {
      log_->Errorw("remove velhan nodes", "error", err);
      return span->SetError(err);
    }
  }
  log_->Infow("nodes successfully removed", "nodes", Joined(nodes_, ","));
  return {};
}

}  // namespace vvz::cases::node::rm
