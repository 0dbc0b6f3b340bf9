/*
 * Finds what failed node operations left behind by comparing the stored layout, the stored group
 * list and the rows in each kept group's database, then repairs it or only logs it. Exec first
 * sorts hosts and groups into kept and dropped, opens one locked transaction per kept group, and
 * reads all it needs before it changes anything. The safety checks then decide whether reportOnly_
 * is switched on, and every later write looks at that flag. Writes go in a fixed order: group
 * databases, layout, group list, and last the removal of nodes.
 */
#include "internal/cases/cleanup/cleanup.h"

#include <fmt/format.h>

#include <set>

#include "internal/json/json.h"
#include "internal/logger/silent/silent.h"
#include "internal/pg/quote.h"
#include "internal/tracing/span.h"

namespace vvz::cases::cleanup {

namespace {

// The function is looked up before it is called, because calling one that does not exist is an
// error and PostgreSQL would then abort the whole transaction.
constexpr const char* kMaintenanceFunction =
    "select count(*) from pg_proc p join pg_namespace n\non p.pronamespace=n.oid\nwhere n.nspname = 'korvane' and "
    "p.proname='maintenance_enabled'";
constexpr const char* kGroupRows = "select id, srvname from korvane.repgroups r join pg_foreign_server f on r.srvid=f.oid";
constexpr const char* kForeignTables =
    "select ftrelid::regclass from pg_foreign_table ft join \npg_foreign_server fs on ft.ftserver=fs.oid where "
    "fs.srvname=$1";

// The open state of one kept group's database. The transaction runs on conn, so conn has to stay
// open until tx is committed or rolled back.
struct Kept {
  int id;
  RepGroup group;
  pg::connect::ConnectPtr conn;
  pg::connect::TxPtr tx;
  bool maintenance = false;
  std::vector<ForeignServerInfo> records;
};

// Collects the group rows whose id is not in keptIDs, each with the foreign tables that use its
// server. The row query is read to its end and closed before the table queries start, as both run
// on the same transaction.
core::Result<std::vector<ForeignServerInfo>> Records(const core::Context& ctx, pg::connect::DML& tx,
                                                     const std::set<int>& keptIDs) {
  std::vector<ForeignServerInfo> out;
  auto rows = tx.Query(ctx, kGroupRows);
  if (!rows) return core::Fail(core::Errorw(rows.error(), "error select from korvane.repgroups: {}", rows.error()));
  while ((*rows)->Next()) {
    ForeignServerInfo r;
    if (auto err = (*rows)->Scan(r.rgid, r.name)) {
      (*rows)->Close();
      return core::Fail(core::Errorw(err, "error scanning korvane.repgroups: {}", err));
    }
    if (!keptIDs.contains(r.rgid)) out.push_back(std::move(r));
  }
  if (auto err = (*rows)->Err()) {
    (*rows)->Close();
    return core::Fail(core::Errorw(err, "error iterating through korvane.repgroups: {}", err));
  }
  (*rows)->Close();
  for (auto& r : out) {
    auto fill = [&]() -> core::Error {
      auto t = tx.Query(ctx, kForeignTables, {r.name});
      if (!t) return core::Errorw(t.error(), "error select ftrelid::regclass from pg_foreign_table: {}", t.error());
      while ((*t)->Next()) {
        std::string name;
        if (auto err = (*t)->Scan(name)) {
          (*t)->Close();
          return core::Errorw(err, "error scanning pg_foreign_table: {}", err);
        }
        r.tables.push_back(std::move(name));
      }
      // The iteration error is taken before the result is closed and checked after it, so the
      // result is closed on both outcomes.
      auto err = (*t)->Err();
      (*t)->Close();
      if (err) return core::Errorw(err, "error scanning pg_foreign_table: {}", err);
      return {};
    };
    if (auto err = fill()) return core::Fail(core::Errorw(err, "error filling removed nodes info: {}", err));
  }
  return out;
}

std::string TablesText(const std::vector<std::string>& tables) {
  std::string out = "[";
  for (size_t i = 0; i < tables.size(); ++i) out += (i ? " " : "") + tables[i];
  return out + "]";
}

// One statement that may fail without spoiling the transaction: a failed
// statement is rolled back to the savepoint before it, so the commit keeps
// whatever succeeded.
core::Error Guarded(const core::Context& ctx, pg::connect::Tx& tx, const std::string& sql,
                    const pg::connect::Args& args = {}) {
  if (auto err = tx.Exec(ctx, "savepoint korvane_cleanup")) return err;
  // The error of the rollback is dropped so that the caller gets the one that explains the
  // failure. Rolling back to a savepoint keeps it defined; the next call sets a new one of the
  // same name over it.
  if (auto err = tx.Exec(ctx, sql, args)) {
    (void)tx.Exec(ctx, "rollback to savepoint korvane_cleanup");
    return err;
  }
  return tx.Exec(ctx, "release savepoint korvane_cleanup");
}

}  // namespace

// Starting with a silent logger, together with WithLogger ignoring null, lets Exec log without
// checking the pointer.
Case::Case(ClusterStorePtr store, NodeRemoverPtr remover)
    : log_(logger::silent::New()), store_(std::move(store)), remover_(std::move(remover)) {}

Case& Case::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}
Case& Case::WithReportOnly(bool reportOnly) {
  reportOnly_ = reportOnly;
  return *this;
}

CasePtr NewCase(ClusterStorePtr store, NodeRemoverPtr remover) {
  return std::make_shared<Case>(std::move(store), std::move(remover));
}

core::Error Case::Exec(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);

  auto docs = store_->GetTureenAndClusterData(ctx);
  if (!docs) return span->SetError(core::Errorw(docs.error(), "failed to get tureen/cluster data: {}", docs.error()));
  const auto& [layout, data] = *docs;
  auto groups = store_->GetRepGroups(ctx);
  if (!groups) return span->SetError(core::Errorw(groups.error(), "failed to get rgs: {}", groups.error()));

  std::set<std::string> listed;
  for (const auto& [id, g] : *groups) listed.insert(g.MarloName);
  // A host is complete when every group its keepers name is listed; one without keepers counts as
  // complete too. Only complete hosts make a group used. With shard-1 and shard-2 listed, h1
  // naming shard-1 and h2 naming shard-1 and shard-9, h1 is complete, h2 is not, and shard-1 alone
  // is used.
  std::set<std::string> complete, incomplete, used;
  for (const auto& [host, nl] : layout.Layout) {
    bool ok = true;
    for (const auto& k : nl.Keepers) ok = ok && listed.contains(k.Id.RepGroup);
    if (!ok) {
      incomplete.insert(host);
      continue;
    }
    complete.insert(host);
    for (const auto& k : nl.Keepers) used.insert(k.Id.RepGroup);
  }
  if (reportOnly_) log_->Info("working in report-only mode, will not perform any destructive operations on replication groups");

  RepGroups keptGroups;
  // A used group is kept whatever its status. An unused one goes into removeIDs only if it is not
  // ready; an unused ready group is in neither set, yet it still drops out of the stored list,
  // which is written from keptGroups.
  std::set<int> keptIDs, removeIDs;
  for (const auto& [id, g] : *groups) {
    if (used.contains(g.MarloName)) {
      keptGroups[id] = g;
      keptIDs.insert(id);
    } else if (g.Status != entities::cluster::RepGroupStatusReady) {
      removeIDs.insert(id);
    }
  }

  std::vector<Kept> kept;
  // Every transaction ends with its connection on any way out.
  struct Closer {
    // Holds the vector by reference, so connections added later are closed as well. It is declared
    // after kept and therefore destroyed before it.
    std::vector<Kept>& k;
    const core::Context& ctx;
    ~Closer() {
      for (auto& g : k) (void)g.conn->Close(ctx);
    }
  } closer{kept, ctx};
  for (const auto& [id, g] : keptGroups) {
    auto conn = store_->GetConnection(ctx, g, data);
    if (!conn) return span->SetError(core::Errorw(conn.error(), "failed to connect to rg {}: {}", g.MarloName, conn.error()));
    // Stored before the transaction begins, so that the connection is closed even when Begin
    // fails.
    kept.push_back(Kept{.id = id, .group = g, .conn = *conn, .tx = nullptr, .maintenance = false, .records = {}});
    auto tx = (*conn)->Begin(ctx);
    auto fixFail = [&](const core::Error& e) {
      return span->SetError(core::Errorw(e, "failed to fix repgroups at rg {} database: {}", g.MarloName, e));
    };
    if (!tx) return fixFail(tx.error());
    kept.back().tx = *tx;
    // Repairs exclude each other and report runs, while report runs can share the lock. It belongs
    // to the transaction, so the commit or rollback frees it. The mode is read here, before the
    // safety checks, so a run that falls back later still holds the exclusive lock.
    const char* lock = reportOnly_ ? "pg_advisory_xact_lock_shared" : "pg_advisory_xact_lock";
    if (auto err = (*tx)->Exec(ctx, fmt::format("select {}('korvane.repgroups'::regclass::bigint)", lock))) {
      return fixFail(err);
    }
    if (auto err = (*tx)->Exec(ctx, "set korvane.broadcast_ddl to off")) return fixFail(err);
  }

  for (auto& k : kept) {
    if (k.group.Status != entities::cluster::RepGroupStatusReady) continue;
    int64_t functions = 0;
    if (auto err = k.tx->Get(ctx, functions, kMaintenanceFunction)) {
      return span->SetError(core::Errorw(err, "failed to find out if korvane.maintenance_enabled() exists in rg {}: {}",
                                         k.group.MarloName, err));
    }
    if (functions > 0) {
      if (auto err = k.tx->Get(ctx, k.maintenance, "select korvane.maintenance_enabled()")) {
        return span->SetError(core::Errorw(err, "failed to find out if korvane maintenance is enabled in rg {}: {}",
                                           k.group.MarloName, err));
      }
    }
  }
  // Read only after every kept group is locked, and before the first change, so the checks below
  // judge all databases together.
  for (auto& k : kept) {
    auto records = Records(ctx, *k.tx, keptIDs);
    if (!records) {
      auto err = core::Errorw(records.error(), "failed to get repgroups from rg {} database: {}", k.group.MarloName,
                              records.error());
      log_->Error(err.Text());
      return span->SetError(err);
    }
    k.records = std::move(*records);
  }

  // Foreign tables on a group in removeIDs are expected and go away with its server. Tables on any
  // other group that is not kept, such as one missing from the list or a ready one no complete
  // host uses, cancel the repair.
  bool referenced = false;
  for (const auto& k : kept) {
    for (const auto& r : k.records) {
      if (r.tables.empty()) continue;
      if (removeIDs.contains(r.rgid)) {
        log_->Infof("RG {} database contains foreign tables {} referencing replication group{}, {}, which is going to be removed",
                    k.group.MarloName, TablesText(r.tables), r.rgid, r.name);
      } else {
        log_->Errorf("RG {} database contains foreign tables {} referencing replication group{}, {}", k.group.MarloName,
                     TablesText(r.tables), r.rgid, r.name);
        referenced = true;
      }
    }
  }

  // At least one more than the replication factor must remain, but only if something would be
  // dropped. With a factor of 1 the threshold is 2: going from three groups to two is allowed,
  // from three to one is refused. An unset factor gives 1, which refuses only an empty remainder.
  const int threshold = layout.Spec.Repfactor.value_or(0) + 1;
  core::Error cancelErr;
  if (referenced) {
    cancelErr = core::New(
        "cleanup attempt was cancelled as replication groups to be removed are referenced from other replication "
        "groups");
  }
  if (kept.size() < groups->size() && static_cast<int>(kept.size()) < threshold) {
    log_->Error("Cowardly refusing to remove one of the last replication groups in the cluster");
    cancelErr = core::New("cleanup attempt was cancelled as number of healthy replication group is too low");
  }
  // Checked last, so its reason replaces either of the earlier ones in the returned error.
  if (complete.size() < layout.Layout.size() && static_cast<int>(complete.size()) < threshold) {
    log_->Error("Cowardly refusing to remove one of the last layouts in the cluster");
    cancelErr = core::New("cleanup attempt was cancelled as number of healthy nodes in layout is too low");
  }
  // The run goes on after a cancellation so that the log still shows everything a repair would
  // touch; the reason is returned once the report is complete.
  if (cancelErr && !reportOnly_) {
    log_->Error("Further operations can be dangerous, switching to report-only mode");
    reportOnly_ = true;
  }
  const std::string word = reportOnly_ ? "would" : "will";

  bool announced = false;
  for (auto& k : kept) {
    if (!k.records.empty()) {
      if (!announced) {
        log_->Info("korvane nodes reference replication groups which are not registered or going to be removed");
        announced = true;
      }
      for (const auto& r : k.records) {
        log_->Infof("{} remove replication groups {},{} definition from  rg {} database", word, r.rgid, r.name,
                    k.group.MarloName);
      }
      if (!reportOnly_) {
        for (const auto& r : k.records) {
          if (!removeIDs.contains(r.rgid) && !r.tables.empty()) continue;
          // The row and the server are handled under separate savepoints, so a failure of one is
          // logged and does not undo the other.
          if (auto err = Guarded(ctx, *k.tx, "delete from korvane.repgroups where id=$1", {r.rgid})) {
            log_->Warnw("failed to delete replication group", "id", r.rgid, "error", err);
          }
          // A server name is an identifier and cannot be passed as a parameter, hence the quoting.
          // CASCADE also drops the foreign tables that depend on the server.
          if (auto err = Guarded(ctx, *k.tx, "DROP SERVER " + pg::QI(r.name) + " CASCADE")) {
            log_->Warnw("failed to drop server cascade", "id", r.name, "error", err);
          }
        }
      }
    }
    if (k.maintenance) {
      log_->Infof("Korvane maintenance is enabled in rg {}, {} disable", k.group.MarloName, word);
      if (!reportOnly_) {
        if (auto err = Guarded(ctx, *k.tx, "select korvane.disable_maintenance()")) {
          log_->Warnw("failed to select korvane.disable_maintenance()", "error", err);
        }
      }
    }
  }

  for (auto& k : kept) {
    if (reportOnly_) {
      if (auto err = k.tx->Rollback(ctx)) log_->Errorw("failed to rollback repgroups", "shard", k.group.MarloName);
      continue;
    }
    // Each database commits on its own. If one fails, those before it stay repaired, those after
    // it are closed uncommitted, and the store has not been written yet.
    if (auto err = k.tx->Commit(ctx)) {
      return span->SetError(
          core::Errorw(err, "failed to fix repgroups at rg {} database: {}", k.group.MarloName, err));
    }
    log_->Infof("done fixing repgroups at rg {} database", k.group.MarloName);
  }

  if (complete.size() < layout.Layout.size()) {
    log_->Info("existing layout has incomplete replication groups");
    for (const auto& host : incomplete) {
      auto text = json::TryEncodeIndent(layout.Layout.at(host), " ");
      if (!text) {
        return span->SetError(
            core::Errorw(text.error(), "failed to get json representation for layout {}: {}", host, text.error()));
      }
      log_->Infof("layout {}={} definition {} be removed from tureen store", host, *text, word);
    }
    if (!reportOnly_) {
      // The new document is built field by field with the complete hosts only, so a field added to
      // TureenData has to be copied here or it is lost on saving.
      TureenData fixed;
      fixed.FormatVersion = layout.FormatVersion;
      fixed.Spec = layout.Spec;
      fixed.ClusterUUID = layout.ClusterUUID;
      for (const auto& host : complete) fixed.Layout[host] = layout.Layout.at(host);
      if (auto err = store_->PutTureenData(ctx, fixed)) {
        return span->SetError(core::Errorw(err, "failed to save tureen data in store: {}", err));
      }
      log_->Info("Done");
    }
  }
  if (keptGroups.size() < groups->size()) {
    log_->Info("existing replication group list has incomplete items");
    for (const auto& [id, g] : *groups) {
      if (keptIDs.contains(id)) continue;
      auto text = json::TryEncodeIndent(g, " ");
      if (!text) {
        return span->SetError(
            core::Errorw(text.error(), "failed to get json representation for rg {}: {}", id, text.error()));
      }
      log_->Infof("replication group {}={}  definition {} be removed from tureen store", id, *text, word);
    }
    if (!reportOnly_) {
      if (auto err = store_->PutRepGroups(ctx, keptGroups)) {
        return span->SetError(core::Errorw(err, "failed to save replication group data in store: {}", err));
      }
      log_->Info("Done");
    }
  }
  // Returned in a requested report-only run as well, and ahead of the node removal, so that a
  // cancelled run does not reach it.
  if (cancelErr) return span->SetError(cancelErr);

  // Looks hosts up in the layout as it was read, not in the reduced one just saved, so an
  // incomplete host that names an unready group is still found. The set passes a host once even if
  // several of its groups are unready.
  auto removeHosts = [&](const std::vector<std::pair<int, RepGroup>>& set) -> core::Error {
    std::set<std::string> hosts;
    for (const auto& [id, g] : set) {
      if (g.Status == entities::cluster::RepGroupStatusReady) continue;
      log_->Infof("replication group {} is not ready", id);
      for (const auto& [host, nl] : layout.Layout) {
        for (const auto& k : nl.Keepers) {
          if (k.Id.RepGroup == g.MarloName) hosts.insert(host);
        }
      }
    }
    if (hosts.empty()) return {};
    std::vector<std::string> list(hosts.begin(), hosts.end());
    log_->Infof("Node(s) {} {} be removed from the cluster", fmt::format("{}", fmt::join(list, ",")), word);
    if (reportOnly_) return {};
    return remover_->RemoveNodes(ctx, list);
  };
  std::vector<std::pair<int, RepGroup>> keptSet(keptGroups.begin(), keptGroups.end()), removeSet;
  for (int id : removeIDs) removeSet.emplace_back(id, groups->at(id));
  // Unready groups still in use come first, then the unused ones; an error in the first removal
  // skips the second.
  if (auto err = removeHosts(keptSet)) return span->SetError(err);
  if (auto err = removeHosts(removeSet)) return span->SetError(err);
  return {};
}

}  // namespace vvz::cases::cleanup
