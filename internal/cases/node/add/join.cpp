// The join of new replication groups: maintenance mode and group ids in
// all of them at once, then one group after another under one transaction
// on every group that holds the extension lock, committed by two-phase
// commit.

#include <algorithm>
#include <mutex>

#include "internal/cases/node/add/add.h"
#include "internal/core/format.h"
#include "internal/core/task_group.h"
#include "internal/pg/lock/lock.h"
#include "internal/pg/quote.h"
#include "internal/tracing/span.h"
#include "internal/waiting/waiting.h"

namespace vvz::cases::node::add {

namespace {

// The key is the oid of korvane.repgroups, so every session on one database that runs this
// statement contends for the same lock. The cast to regclass fails where the table does not exist.
// The lock belongs to the transaction: there is no unlock statement, and ending the transaction
// releases it.
constexpr const char* kLockStatement = "select pg_advisory_xact_lock('korvane.repgroups'::regclass::bigint)";

// The store as the join's broadcasters see it, remembering the identifier
// of the last two-phase commit so that a failed commit can name it.
class GIDRecorder final : public pg::broadcast::ClusterStore {
 public:
  explicit GIDRecorder(ClusterPtr inner) : inner_(std::move(inner)) {}
  core::Result<ClusterData> GetClusterData(const core::Context& ctx) override { return inner_->GetClusterData(ctx); }
  core::Result<pg::connect::ConnectPtr> GetConnection(const core::Context& ctx, const RepGroup& group,
                                                      const ClusterData& data,
                                                      const std::vector<pg::connect::Option>& options) override {
    return inner_->GetConnection(ctx, group, data, options);
  }
  core::Result<RepGroups> GetRepGroups(const core::Context& ctx) override { return inner_->GetRepGroups(ctx); }
  core::Result<std::pair<pg::broadcast::CoordinatorTx, std::string>> GetTwophaseGID(
      const core::Context& ctx) override {
    // Only a successful answer is remembered; after a failed call the identifier from before
    // stays.
    auto r = inner_->GetTwophaseGID(ctx);
    if (r) {
      std::lock_guard lock(mu_);
      gid_ = r->second;
    }
    return r;
  }
  std::string LastGID() const {
    std::lock_guard lock(mu_);
    return gid_;
  }

 private:
  ClusterPtr inner_;
  mutable std::mutex mu_;
  std::string gid_;
};

void CloseQuietly(const core::Context& ctx, const pg::connect::ConnectPtr& conn) {
  // The close gets ten seconds of its own, detached from the caller's context, so the connection
  // is also closed when that context is already cancelled. The result of the close is dropped,
  // because callers have their own error to report.
  auto [cctx, cancel] = core::Detached(ctx, std::chrono::seconds(10));
  (void)conn->Close(cctx);
  cancel();
}

}  // namespace

// What the steps of one addRepGroups run share. The list starts as the stored groups; joinOne adds
// the group it is joining, and a join taken back erases it again, so the list is always what the
// next PutRepGroups writes. The connection strings cover the new groups only, keyed by group id.
struct Case::JoinState {
  ClusterData data;
  RepGroups list;
  std::map<int, std::string> connstrs;
  std::shared_ptr<GIDRecorder> store;
};

// Prepares all new groups side by side, waits until their servers run with the new settings and
// their leaders are writable, then calls joinOne for one group at a time. Each join sees the
// groups joined before it through the shared state, so a later group is attached to the earlier
// new ones as well. A failed join ends the run, but groups already joined are kept.
core::Error Case::addRepGroups(const core::Context& ctx, const RepGroups& newGroups) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  JoinState js;
  js.store = std::make_shared<GIDRecorder>(cluster_);
  auto data = cluster_->GetClusterData(sctx);
  if (!data) return span->SetError(core::Errorw(data.error(), "failed to get cluster data: {}", data.error()));
  js.data = std::move(*data);
  auto list = cluster_->GetRepGroups(sctx);
  if (!list) return span->SetError(core::Errorw(list.error(), "failed to get repgroups: {}", list.error()));
  js.list = std::move(*list);
  // All connection strings are collected before anything is changed, so a failure here leaves the
  // groups untouched. The parallel tasks below then only read the map.
  for (const auto& [id, g] : newGroups) {
    auto connstr = cluster_->GetConnstr(sctx, g, js.data);
    if (!connstr) return span->SetError(core::Errorw(connstr.error(), "failed to get connstr: {}", connstr.error()));
    js.connstrs[id] = *connstr;
  }

  // Maintenance mode and the group id in every new group at once; the
  // first failure ends the step.
  {
    core::TaskGroup tg(sctx);
    for (const auto& [id, g] : newGroups) {
      // The id and the group are copied into the task, since the loop variables are gone by the
      // time it may run. The state is taken by reference, which holds because Wait is called
      // before the block ends.
      tg.Go([this, &js, id = id, g = g](const core::Context& tctx) -> core::Error {
        auto [gctx, gspan] = tracing::Start(tctx);
        tracing::SpanEnd gend(gspan);
        if (auto err = rgCreateExtension(gctx, js.connstrs.at(id))) return gspan->SetError(err);
        ShardUpdateOpts opts;
        opts.RgID = id;
        opts.RepGroup = g;
        opts.Patch = true;
        opts.Spec = js.data.Spec.MarloSpec;
        return gspan->SetError(cluster_->ShardUpdate(gctx, opts));
      });
    }
    if (auto err = tg.Wait()) return span->SetError(err);
  }
  // A finished ShardUpdate is not taken as proof that the server uses the new settings, so each
  // group is asked over SQL before a join relies on them.
  for (const auto& [id, g] : newGroups) {
    if (auto err = rgWaitConfig(sctx, js.connstrs.at(id), id)) {
      log_->Error(err);
      return span->SetError(err);
    }
  }
  std::vector<RepGroup> groups;
  for (const auto& [id, g] : newGroups) groups.push_back(g);
  if (auto err = cluster_->WaitLeaderRWState(sctx, js.data, groups)) return span->SetError(err);

  for (const auto& [id, g] : newGroups) {
    if (auto err = joinOne(sctx, js, id, g)) {
      // Groups joined before stay; switch maintenance off on all of them,
      // also after an interrupt: a bounded time of its own.
      if (!joined_.empty() || js.list.size() > 0) {
        auto [mctx, cancel] = core::Detached(sctx, std::chrono::seconds(60));
        // A failure here is only logged, so that the caller gets the error of the join itself. On
        // the success path below the same failure is returned.
        if (auto merr = cluster_->DisableKorvaneMaintenance(mctx, *builders_))
          log_->Errorw("disable maintenance after a failed join", "error", merr);
        cancel();
      }
      return span->SetError(err);
    }
  }
  if (auto err = cluster_->DisableKorvaneMaintenance(sctx, *builders_)) {
    log_->Errorw("failed to disable korvane extension maintenance", "error", err);
    return span->SetError(core::Errorw(err, "failed to disable korvane extension maintenance: {}", err));
  }
  return {};
}

// Creates nothing itself: it calls a function of the korvane schema, which must already exist in
// the new group's database. The connection is closed before the error is looked at, so both
// outcomes release it.
core::Error Case::rgCreateExtension(const core::Context& ctx, const std::string& connstr) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  auto conn = cluster_->GetConnector()->Connect(sctx, connstr);
  if (!conn) return span->SetError(core::Errorw(conn.error(), "unable to connect to database: {}", conn.error()));
  auto err = (*conn)->Exec(sctx, "select korvane.enable_maintenance()");
  CloseQuietly(sctx, *conn);
  if (err) return span->SetError(core::Errorw(err, "unable to enable korvane extension maintenance: {}", err));
  return {};
}

// Polls once a second until the server reports both settings the join depends on. A server that is
// still starting is waited for without being counted as a failure; other connection errors are
// counted over the whole wait.
core::Error Case::rgWaitConfig(const core::Context& ctx, const std::string& connstr, int id) {
  int failures = 1;
  auto tact = [&](const core::Context& tctx) -> waiting::TactResult {
    auto conn = cluster_->GetConnector()->NoLogger()->Connect(tctx, connstr);
    if (!conn) {
      // 57P03 is PostgreSQL's cannot_connect_now, given while a server starts up or shuts down,
      // which is expected around a restart.
      if (conn.error().Text().find("SQLSTATE 57P03") != std::string::npos) return {false, "in progress", {}};
      // The counter starts at 1, so the first two failures raise it to 2 and 3 and the third one
      // ends the wait with its error.
      if (failures == 3)
        return {true, "", core::Errorw(conn.error(), "unable to connect to database: {}", conn.error())};
      ++failures;
      return {false, "in progress", {}};
    }
    // Closes the connection on each of the returns below, so repeated polls do not pile up
    // sessions on the new server.
    struct Closer {
      const core::Context& c;
      pg::connect::ConnectPtr p;
      ~Closer() { CloseQuietly(c, p); }
    } closer{tctx, *conn};
    int64_t prepared = 0, rgid = 0;
    if (auto err = (*conn)->Get(tctx, prepared, "select setting::int from pg_settings where name='max_prepared_transactions'"))
      return {false, "", core::Errorw(err, "failed to check max_prepared_transactions: {}", err)};
    if (auto err = (*conn)->Get(tctx, rgid, "select setting::int from pg_settings where name='korvane.rgid'"))
      return {false, "", core::Errorw(err, "failed to check korvane.rgid: {}", err)};
    // PostgreSQL refuses to prepare a transaction while max_prepared_transactions is 0, and the
    // setting changes only with a server start. The id must match too: for group 6, a server with
    // 100 prepared transactions but rgid 0 is polled again.
    if (prepared != 0 && rgid == id) return {true, "done", {}};
    return {false, "in progress", {}};
  };
  waiting::Waiting w;
  w.WithCheckInterval(std::chrono::seconds(1))
      .WithLogger(log_)
      .WithIndicatorLevels({"debug"})
      .WithTask(waiting::NewTask([id] { return fmt::format("waiting rg {} config apply", id); }, tact));
  return w.Start(ctx);
}

// Opens one transaction on each group in the list and takes the extension lock on all but the new
// one, whose lock rgCreateForeignServers takes after the dump has been restored. The list must
// already contain the new group, or the broadcaster would not cover it. On success the caller owns
// the open broadcaster and has to close it; on failure it is closed here.
core::Result<pg::broadcast::BroadcasterPtr> Case::rgStartTransaction(const core::Context& ctx, JoinState& js,
                                                                      int id) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  std::vector<int> ids;
  for (const auto& [gid, g] : js.list) {
    if (gid != id) ids.push_back(gid);
  }
  auto builder = builders_->NewBuilder(js.store, js.data, js.list);
  builder->WithLogger(log_);
  auto bc = builder->Build(sctx);
  if (!bc) {
    log_->Errorw("failed to create broadcaster", "error", bc.error());
    return core::Fail(span->SetError(core::Errorw(bc.error(), "failed to create broadcaster: {}", bc.error())));
  }
  (*bc)->Begin(sctx);
  log_->Debug("waiting for extension lock...");
  // The groups are locked one after another in list order, and the next is tried only once the
  // status of the previous one is in. Maintenance is switched on inside the same transaction,
  // after the lock, so it ends or commits together with the join.
  for (int gid : ids) {
    (*bc)->SingleExec(sctx, gid, kLockStatement);
    (*bc)->SingleExec(sctx, gid, "select korvane.enable_maintenance()");
    if (auto err = (*bc)->SingleStatus(sctx, gid)) {
      (*bc)->Close();
      log_->Errorw("failed to sync with broadcaster", "error", err);
      return core::Fail(span->SetError(core::Errorw(err, "failed to sync with broadcaster: {}", err)));
    }
  }
  return *bc;
}

// Runs one group through the join: open the transactions, copy the schema, attach the group, store
// it as adding, commit, copy the global tables, store it as ready. What a failure does depends on
// where it falls: before the commit, or during the table copy, the join is taken back; once the
// commit itself has failed, the group is kept as adding.
core::Error Case::joinOne(const core::Context& ctx, JoinState& js, int id, const RepGroup& group) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"repgroup", group.MarloName}});
  const std::string& connstr = js.connstrs.at(id);
  // Added before the transactions start, because the broadcaster is built from this list.
  js.list[id] = group;

  auto started = rgStartTransaction(sctx, js, id);
  if (!started) {
    // Nothing has been written to the store for this group yet, so removing it from memory is
    // enough.
    js.list.erase(id);
    return span->SetError(started.error());
  }
  pg::broadcast::BroadcasterPtr bc = *started;
  // Covers the returns that do not close the broadcaster themselves. Several paths close it and
  // then pass through here again, so Close has to accept a repeated call.
  struct CloseOnExit {
    pg::broadcast::BroadcasterPtr& b;
    ~CloseOnExit() {
      if (b) b->Close();
    }
  } closeOnExit{bc};
  // Before the commit, a failure is taken back: the transactions end
  // unprepared, and what ran on the new group's own connection is undone
  // on the others.
  auto fail = [&](core::Error err, bool attached) {
    log_->Error(err);
    // Closed before the undo: transactions still open would keep their locks, and the undo
    // statements from other sessions could wait on them.
    bc->Close();
    if (auto uerr = undoJoin(sctx, js, id, attached)) log_->Errorw("take back the join", "repgroup", group.MarloName, "error", uerr);
    return span->SetError(err);
  };

  if (auto err = rgDumpRestore(sctx, js.data, js.list, id, connstr)) return fail(err, false);
  if (auto err = rgCreateForeignServers(sctx, js, *bc, group, id)) return fail(err, true);

  // Stored as adding before the commit, so a run that dies in between leaves a listed group that
  // is visibly not ready.
  js.list[id].Status = entities::cluster::RepGroupStatusAdding;
  std::optional<ExtensionDictionary> dict;
  // The new group is counted too, so 2 means at least one other group exists to copy from. For the
  // first group of a cluster the dictionary is not read and the copy below gets an empty table
  // list.
  if (js.list.size() >= 2) {
    auto d = cluster_->GetExtensionDictionary(sctx);
    if (!d) return fail(d.error(), true);
    dict = std::move(*d);
  }
  if (auto err = cluster_->PutRepGroups(sctx, js.list))
    return fail(core::Errorw(err, "failed to save repgroup data in store: {}", err), true);
  // The transaction is committed before the global tables are copied: the
  // copy subscribes the new group to the others, and a replication slot
  // is made only once every transaction that wrote on its group ended,
  // which the open join (its maintenance switch) would never do.
  if (auto err = bc->Commit(sctx, true)) {
    // Read before anything else, for the error text: an operator needs the identifier to find the
    // prepared transaction on the groups.
    const std::string gid = js.store->LastGID();
    log_->Errorw("auxbcst failed", "gid", gid, "error", err);
    js.list[id].Status = entities::cluster::RepGroupStatusAdding;
    if (auto perr = cluster_->PutRepGroups(sctx, js.list))
      log_->Errorw("failed to save repgroup data in store", "error", perr);
    // The outcome may differ between groups: the group stays listed (not
    // ready) and in the layout for cleanup to judge.
    joined_.insert(id);
    return span->SetError(core::Errorw(err, "auxbcst failed: {} (transaction {})", err, gid.empty() ? "<none>" : gid));
  }
  bc->Close();
  if (rebalance_) {
    auto tables = dict ? dict->GlobalTables : std::vector<GlobalTable>{};
    // Under the extension lock again, taken without writing anything.
    auto builder = builders_->NewBuilder(js.store, js.data, js.list);
    builder->WithLogger(log_);
    // The joining transactions have ended and released their lock, so the copy has to take it
    // anew.
    auto held = pg::lock::New(sctx, *builder, log_);
    if (!held) return fail(held.error(), true);
    // The error is kept and looked at only after the unlock, so the lock is given back on both
    // outcomes and is not held while undoJoin runs.
    auto err = rebalance_->CopyGlobalTables(sctx, id, tables);
    {
      auto [uctx, cancel] = core::Detached(sctx, std::chrono::seconds(10));
      (*held)->Unlock(uctx);
      cancel();
    }
    if (err) return fail(core::Errorw(err, "failed to copy global tables data to the new repgroup: {}", err), true);
  }
  // The group is ready only once every group committed and holds the
  // global tables: the store says so last.
  joined_.insert(id);
  js.list[id].Status = entities::cluster::RepGroupStatusReady;
  // Not taken back: the join is committed and the tables are copied. The store still has the group
  // as adding from the earlier write.
  if (auto err = cluster_->PutRepGroups(sctx, js.list))
    return span->SetError(core::Errorw(err, "failed to save repgroup data in store: {}", err));
  return {};
}

// Removes the traces of the group from the others and from the store. A group that cannot be
// reached or refuses a statement does not stop the work: its error is collected, the rest are
// still visited, and the list is written in any case. The new group itself is not touched.
core::Error Case::undoJoin(const core::Context& ctx, JoinState& js, int id, bool attached) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  // Undone even when the command was interrupted: a bounded time of its own.
  auto [uctx, cancel] = core::Detached(sctx, std::chrono::seconds(60));
  struct Cancel {
    std::function<void()> f;
    ~Cancel() { f(); }
  } cancelOnExit{cancel};
  std::vector<core::Error> errs;
  if (attached) {
    for (const auto& [gid, g] : js.list) {
      if (gid == id) continue;
      auto conn = cluster_->GetConnection(uctx, g, js.data, {});
      if (!conn) {
        errs.push_back(core::Errorw(conn.error(), "repgroup {}: {}", gid, conn.error()));
        continue;
      }
      // A session setting, so it has to go first and on the same connection as the statements
      // after it. Those run only while no earlier one has failed.
      core::Error err = (*conn)->Exec(uctx, "set korvane.broadcast_ddl to off");
      if (!err) err = (*conn)->Exec(uctx, "delete from korvane.repgroups where id=$1", {id});
      // For id 6 this drops korvane_rg_6. The cascade also takes the user mappings and foreign
      // tables that depend on the server, and a group the attach never reached passes thanks to
      // "if exists".
      if (!err) err = (*conn)->Exec(uctx, "drop server if exists " + pg::QI(fmt::format("korvane_rg_{}", id)) + " cascade");
      CloseQuietly(uctx, *conn);
      if (err) errs.push_back(core::Errorw(err, "repgroup {}: {}", gid, err));
    }
  }
  js.list.erase(id);
  if (auto err = cluster_->PutRepGroups(uctx, js.list)) errs.push_back(err);
  return span->SetError(core::Join(errs));
}

// Works over two sessions on the new group: the broadcaster's transaction holds the extension
// lock, while the statements run on a separate connection and take effect at once. That is why a
// later failure needs undoJoin and is not covered by closing the broadcaster.
core::Error Case::rgCreateForeignServers(const core::Context& ctx, JoinState& js, pg::broadcast::Broadcaster& bc,
                                         const RepGroup& group, int id) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  auto logged = [&](core::Error err) {
    log_->Error(err);
    return span->SetError(err);
  };
  bc.SingleExec(sctx, id, kLockStatement);
  if (auto err = bc.SingleStatus(sctx, id)) return logged(core::Errorw(err, "failed to sync with broadcaster: {}", err));

  auto own = cluster_->GetConnstrMap(sctx, group, js.data);
  if (!own) return span->SetError(core::Errorw(own.error(), "failed to get new rg connstr: {}", own.error()));
  auto relations = cluster_->FormRelationsOpt(sctx);
  if (!relations) return span->SetError(core::Errorw(relations.error(), "failed to get relations property: {}", relations.error()));
  auto self = pg::MakeForeignServerOptsString(sctx, own->first, *relations, *params_);
  if (!self)
    return span->SetError(core::Errorw(self.error(), "failed to construct foreign server options for rg {}: {}", id, self.error()));
  auto mapping = pg::MakeUserMappingOptsString(own->first);
  if (!mapping) return span->SetError(core::Errorw(mapping.error(), "failed to construct admin role options: {}", mapping.error()));

  auto conn = cluster_->GetConnector()->Connect(sctx, js.connstrs.at(id));
  if (!conn) return logged(core::Errorw(conn.error(), "failed to connect to master rg {}: {}", id, conn.error()));
  struct Closer {
    const core::Context& c;
    pg::connect::ConnectPtr p;
    ~Closer() { CloseQuietly(c, p); }
  } closer{sctx, *conn};

  // Holds for this session only, so it must come before the statements below and on the same
  // connection.
  if (auto err = (*conn)->Exec(sctx, "set korvane.broadcast_ddl = off")) {
    log_->Errorf("failed set korvane.broadcast_ddl = off: {}", err);
    return span->SetError(err);
  }
  // Takes the statement twice: the text to execute and the text to show in an error, so that a
  // secret in the first does not reach the log through the message.
  auto run = [&](const std::string& statement, const std::string& shown) -> core::Error {
    auto wrapped = js.data.Spec.WrapQuery(statement);
    if (!wrapped) return logged(wrapped.error());
    if (auto err = (*conn)->Exec(sctx, *wrapped)) {
      auto shownWrapped = js.data.Spec.WrapQuery(shown);
      return logged(core::Errorw(err, "exec {} error: {}", core::Quote(shownWrapped ? *shownWrapped : shown), err));
    }
    return {};
  };
  if (auto err = run("select korvane.restamp_oids()", "select korvane.restamp_oids()")) return err;

  // With groups 1, 2 and 6 in the list and 6 joining, this collects the options of 1 and 2, and a
  // single attach call receives both.
  std::vector<std::string> others;
  for (const auto& [gid, g] : js.list) {
    if (gid == id) continue;
    auto params = cluster_->GetConnstrMap(sctx, g, js.data);
    if (!params) return span->SetError(core::Errorf("failed to get rg {} connstr", g.MarloName));
    auto opts = pg::MakeForeignServerOptsString(sctx, params->first, *relations, *params_);
    if (!opts)
      return span->SetError(core::Errorw(opts.error(), "failed to construct foreign server options for rg {}: {}", gid, opts.error()));
    others.push_back(*opts);
  }
  // The first group of a cluster has nobody to attach to, and PostgreSQL rejects an untyped empty
  // ARRAY[], so it only records its own row.
  if (!others.empty()) {
    std::string array;
    for (const auto& o : others) array += (array.empty() ? "" : ",") + pg::QL(o);
    auto call = [&](const std::string& mappingLiteral) {
      return fmt::format("select korvane.attach_node_to_cluster({}, ARRAY[{}], {})", pg::QL(*self), array,
                         pg::QL(mappingLiteral));
    };
    // The message shows the statement with the password masked.
    auto masked = own->first;
    // Checked first, because the index operator would add a password to parameters that have none.
    if (masked.contains("password")) masked["password"] = "******";
    auto shownMapping = pg::MakeUserMappingOptsString(masked);
    if (auto err = run(call(*mapping), call(shownMapping ? *shownMapping : ""))) return err;
  } else {
    if (auto err = (*conn)->Exec(sctx, fmt::format("insert into korvane.repgroups values ({}, null)", id)))
      return logged(err);
  }
  auto restore = js.data.Spec.WrapQuery("select korvane.restore_foreign_tables()");
  if (!restore) return logged(restore.error());
  if (auto err = (*conn)->Exec(sctx, *restore)) return logged(err);
  // Gathers planner statistics for the tables now in the group.
  if (auto err = (*conn)->Exec(sctx, "analyze")) return logged(err);
  return {};
}

}  // namespace vvz::cases::node::add
