/*
 * Carries out the operations on sharded tables: describing one, listing them, listing those with
 * partitions moved by hand, moving one partition, and spreading partitions evenly. Each Exec opens
 * a tracing span, reads the extension's catalogue and matches tables by QualifiedName, which is
 * also the key of the stored set of moved tables. partmove adds a table to that set after a move,
 * norebalance prints the tables in it, and rebalance takes a table out again. StoreViews at the
 * end passes each view's calls on to the cluster store.
 */
#include "internal/cases/tables/sharded/sharded.h"

#include <algorithm>
#include <charconv>

#include "internal/cluster/catalog/catalog.h"
#include "internal/core/format.h"
#include "internal/logger/silent/silent.h"
#include "internal/pg/quote.h"
#include "internal/tracing/span.h"

namespace vvz::cases::tables::sharded {
namespace {

// The logger each Case starts with, so log_ can be used without a null check; WithLogger replaces
// it.
logger::LoggerPtr Silent() {
  auto log = logger::silent::New();
  log->SetLevel("debug");
  return log;
}

// The catalogue's sharded tables by schema, then name.
std::vector<ShardedTable> Sorted(std::vector<ShardedTable> tables) {
  std::stable_sort(tables.begin(), tables.end(), [](const ShardedTable& a, const ShardedTable& b) {
    // The tuple compares schemas first and names only within the same schema, so a.z comes before
    // b.a.
    return std::tie(a.Schema, a.Relname) < std::tie(b.Schema, b.Relname);
  });
  return tables;
}

// A missing key becomes an empty string instead of an error: host pg1 and port 5432 give
// "pg1:5432", without a port "pg1:". partmove compares a destination with exactly this text.
std::string HostPort(const pg::ConnParams& p) {
  auto get = [&](const char* k) {
    auto it = p.find(k);
    return it == p.end() ? std::string() : it->second;
  };
  return fmt::format("{}:{}", get("host"), get("port"));
}

// An optional sign and digits.
bool ParseInt(const std::string& s, int& out) {
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  // from_chars takes a minus sign but no plus, so the plus is skipped by hand.
  if (*b == '+') ++b;
  auto r = std::from_chars(b, e, out);
  // The whole string must be used up, so "2a" is not a number and calcDestID goes on to treat it
  // as a name.
  return r.ec == std::errc() && r.ptr == e && b != e;
}

// The catalogue's sharded tables from any of the views; a failure is logged.
template <class Store>
core::Result<ExtensionDictionary> LoadDictionary(Store& store, const core::Context& ctx, logger::Logger& log) {
  auto dict = store.GetExtensionDictionary(ctx);
  if (!dict) {
    auto e = core::Errorw(dict.error(), "get sharded tables error: {}", dict.error());
    log.Error(e);
    return core::Fail(e);
  }
  return dict;
}

// The tables whose partitions were moved by hand; a failure is logged.
template <class Store>
core::Result<PartMoveSet> LoadPartMoveTables(Store& store, const core::Context& ctx, logger::Logger& log) {
  auto moved = store.GetPartMoveTables(ctx);
  if (!moved) {
    auto e = core::Errorw(moved.error(), "get partition moved tables error: {}", moved.error());
    log.Error(e);
    return core::Fail(e);
  }
  return moved;
}

}  // namespace

std::string QualifiedName(const ShardedTable& t) { return fmt::format("{}.{}", pg::QI(t.Schema), pg::QI(t.Relname)); }

// ---- info ----
namespace info {

Case::Case(std::shared_ptr<ClusterStore> store, std::string table)
    : log_(Silent()), store_(std::move(store)), table_(std::move(table)) {}

Case& Case::WithLogger(logger::LoggerPtr log) {
  // A null logger is ignored and the silent one stays, so log_ is never set to null here.
  if (log) log_ = std::move(log);
  return *this;
}

core::Result<std::unique_ptr<Case>> NewCase(std::shared_ptr<ClusterStore> store, std::string table) {
  if (!store) return core::Fail(ErrInvalidClusterStore);
  if (table.empty()) return core::Fail(ErrInvalidTableName);
  return std::make_unique<Case>(std::move(store), std::move(table));
}

// Finds the table in the catalogue, then resolves each partition's group to its name and its
// primary's host and port. One partition that can't be resolved fails the whole call; no partial
// result is returned.
core::Result<TableInfo> Case::Exec(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto dict = LoadDictionary(*store_, ctx, *log_);
  if (!dict) return core::Fail(span->SetError(dict.error()));
  const ShardedTable* found = nullptr;
  for (const auto& t : dict->ShardedTables) {
    // Compares the quoted form, so a table named Orders is found as public."Orders" and not as
    // public.Orders.
    if (QualifiedName(t) == table_) {
      found = &t;
      break;
    }
  }
  if (!found) return core::Fail(span->SetError(ErrTableNotFound));
  TableInfo info;
  info.Name = QualifiedName(*found);
  info.Schema = found->Schema;
  info.Relname = found->Relname;
  // Left empty unless both schema and name are set; partmove refuses a table whose ColocatedWith
  // is filled.
  if (!found->ColocateWithSchema.empty() && !found->ColocateWithRelname.empty())
    info.ColocatedWith = fmt::format("{}.{}", pg::QI(found->ColocateWithSchema), pg::QI(found->ColocateWithRelname));
  auto groups = store_->GetRepGroups(ctx);
  if (!groups) return core::Fail(span->SetError(core::Errorw(groups.error(), "get repgroups error: {}", groups.error())));
  auto data = store_->GetClusterData(ctx);
  if (!data) return core::Fail(span->SetError(core::Errorw(data.error(), "get cluster data error: {}", data.error())));
  // The index into Partmap is the partition number and the value is the group id: {1, 2, 1} puts
  // partitions 0 and 2 on group 1 and partition 1 on group 2.
  for (size_t i = 0; i < found->Partmap.size(); ++i) {
    const int g = found->Partmap[i];
    auto it = groups->find(g);
    if (it == groups->end()) {
      log_->Errorw("repgroup not found", "rgid", g);
      return core::Fail(span->SetError(ErrRepGroupNotFound));
    }
    auto params = store_->GetConnstrMap(ctx, it->second, *data);
    if (!params) {
      log_->With("rgid", g)->Errorf("get repgroup connect info error: {}", params.error());
      return core::Fail(span->SetError(params.error()));
    }
    info.Partitions.push_back(Partition{static_cast<int>(i), g, it->second.MarloName, HostPort(*params)});
  }
  return info;
}

}  // namespace info

// ---- list ----
namespace list {

Case::Case(std::shared_ptr<ClusterStore> store, std::ostream& out) : log_(Silent()), store_(std::move(store)), out_(&out) {}

Case& Case::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}

std::unique_ptr<Case> NewCase(std::shared_ptr<ClusterStore> store, std::ostream& out) {
  return std::make_unique<Case>(std::move(store), out);
}

core::Error Case::Exec(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto dict = LoadDictionary(*store_, ctx, *log_);
  if (!dict) return span->SetError(dict.error());
  if (dict->ShardedTables.empty()) {
    // With no sharded tables the heading is not written either; only the log tells.
    log_->Info("no sharded tables");
    return {};
  }
  *out_ << "Sharded tables:\n\n";
  for (const auto& t : Sorted(dict->ShardedTables)) *out_ << QualifiedName(t) << "\n";
  out_->flush();
  return {};
}

}  // namespace list

// ---- norebalance ----
namespace norebalance {

Case::Case(std::shared_ptr<ClusterStore> store, std::ostream& out) : log_(Silent()), store_(std::move(store)), out_(&out) {}

Case& Case::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}

std::unique_ptr<Case> NewCase(std::shared_ptr<ClusterStore> store, std::ostream& out) {
  return std::make_unique<Case>(std::move(store), out);
}

// Walks the catalogue, not the stored set, so a name in the set that is no longer a sharded table
// is not printed.
core::Error Case::Exec(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto dict = LoadDictionary(*store_, ctx, *log_);
  if (!dict) return span->SetError(dict.error());
  // Nothing could be printed, so the second read is skipped.
  if (dict->ShardedTables.empty()) return {};
  auto moved = LoadPartMoveTables(*store_, ctx, *log_);
  if (!moved) return span->SetError(moved.error());
  for (const auto& t : Sorted(dict->ShardedTables)) {
    auto it = moved->find(QualifiedName(t));
    // A name stored with the value false counts as not moved.
    if (it != moved->end() && it->second) *out_ << QualifiedName(t) << "\n";
  }
  out_->flush();
  return {};
}

}  // namespace norebalance

// ---- partmove ----
namespace partmove {

Case::Case(std::shared_ptr<ClusterStore> store, std::shared_ptr<Rebalancer> svc, std::string table, int pnum,
           std::string destination)
    : log_(Silent()),
      store_(std::move(store)),
      svc_(std::move(svc)),
      table_(std::move(table)),
      pnum_(pnum),
      destination_(std::move(destination)) {}

Case& Case::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}

// Checks only what needs no store. Whether the partition and the destination exist is found out in
// Exec.
core::Result<std::unique_ptr<Case>> NewCase(std::shared_ptr<ClusterStore> store, std::shared_ptr<Rebalancer> svc,
                                            std::string table, int pnum, std::string destination) {
  if (table.empty()) return core::Fail(ErrInvalidTableName);
  if (pnum < 0) return core::Fail(ErrInvalidPartition);
  if (destination.empty()) return core::Fail(ErrInvalidDestination);
  return std::make_unique<Case>(std::move(store), std::move(svc), std::move(table), pnum, std::move(destination));
}

// Maps each group's host:port to its id, for calcDestID. A single group whose connection data
// can't be read fails the whole map, even if the destination is another group.
core::Result<std::map<std::string, int>> Case::makeMasterMap(const core::Context& ctx, const RepGroups& groups) {
  auto data = store_->GetClusterData(ctx);
  if (!data) {
    auto e = core::Errorw(data.error(), "get cluster data error: {}", data.error());
    log_->Error(e);
    return core::Fail(e);
  }
  std::map<std::string, int> masters;
  for (const auto& [id, g] : groups) {
    auto params = store_->GetConnstrMap(ctx, g, *data);
    if (!params) {
      log_->With("rgid", id)->Errorf("get repgroup connect info error: {}", params.error());
      return core::Fail(params.error());
    }
    masters[HostPort(*params)] = id;
  }
  return masters;
}

// Tries the destination as a group id, then as a group's name, then as a primary's host:port. The
// last needs further store reads, so it comes only when the others don't match.
core::Result<int> Case::calcDestID(const core::Context& ctx, const RepGroups& groups) {
  int id = 0;
  if (ParseInt(destination_, id)) {
    // A number is taken as an id and nothing else: "7" without a group 7 is invalid, even if some
    // group has the name 7.
    if (groups.contains(id)) return id;
    return core::Fail(ErrInvalidDestination);
  }
  for (const auto& [gid, g] : groups)
    if (g.MarloName == destination_) return gid;
  auto masters = makeMasterMap(ctx, groups);
  if (!masters) return core::Fail(masters.error());
  auto it = masters->find(destination_);
  if (it != masters->end()) return it->second;
  return core::Fail(ErrInvalidDestination);
}

// Adds the name to the stored set by reading it, changing it and writing it back whole, so the
// other tables' marks stay. Marking a table twice changes nothing.
core::Error Case::saveMovedTables(const core::Context& ctx, const std::string& name) {
  auto moved = store_->GetPartMoveTables(ctx);
  if (!moved) {
    auto e = core::Errorw(moved.error(), "load part move tables error: {}", moved.error());
    log_->Error(e);
    return e;
  }
  (*moved)[name] = true;
  if (auto err = store_->PutPartMoveTables(ctx, *moved)) {
    auto e = core::Errorw(err, "save part move tables list error: {}", err);
    log_->Error(e);
    return e;
  }
  return {};
}

// Resolves the table, the partition and the destination before it changes anything. The move comes
// first and the mark second, so a failed move leaves the set of moved tables as it was.
core::Error Case::Exec(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  // Reuses the info operation for the lookup, which also brings its checks for a null store and an
  // unknown table.
  auto ic = info::NewCase(store_, table_);
  if (!ic) return span->SetError(ic.error());
  auto table = (*ic)->Exec(ctx);
  if (!table) return span->SetError(table.error());
  // A colocated table's partition is not moved on its own; the call is refused before groups and
  // destination are looked at.
  if (!table->ColocatedWith.empty()) return span->SetError(ErrColocatedMove);
  const info::Partition* part = nullptr;
  for (const auto& p : table->Partitions)
    if (p.ID == pnum_) part = &p;
  if (!part) return span->SetError(ErrInvalidPartition);
  auto groups = store_->GetRepGroups(ctx);
  if (!groups) return span->SetError(groups.error());
  auto dst = calcDestID(ctx, *groups);
  if (!dst) return span->SetError(dst.error());
  // The partition is already there, which counts as success; the table is not marked as moved.
  if (*dst == part->RgID) {
    log_->Info("nothing to do");
    return {};
  }
  if (auto err = svc_->MovePartition(ctx, table->Schema, table->Relname, pnum_, part->RgID, *dst))
    return span->SetError(err);
  // Saves the catalogue's qualified name, the form norebalance and rebalance look up.
  if (auto err = saveMovedTables(ctx, table->Name)) return span->SetError(err);
  return {};
}

}  // namespace partmove

// ---- rebalance ----
namespace rebalance {

Case::Case(std::shared_ptr<ClusterStore> store, std::shared_ptr<Rebalancer> svc, std::string table)
    : log_(Silent()), store_(std::move(store)), svc_(std::move(svc)), table_(std::move(table)) {}

Case& Case::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}

Case& Case::WithSkipRebalance(bool skip) {
  skip_ = skip;
  return *this;
}

core::Result<std::unique_ptr<Case>> NewCase(std::shared_ptr<ClusterStore> store, std::shared_ptr<Rebalancer> svc,
                                            std::string table) {
  if (table.empty()) return core::Fail(ErrInvalidTableName);
  return std::make_unique<Case>(std::move(store), std::move(svc), std::move(table));
}

// Succeeds only for a table that is in the catalogue and not colocated with another; either
// colocation field being set is enough to refuse it.
core::Error Case::checkTable(const core::Context& ctx) {
  auto dict = LoadDictionary(*store_, ctx, *log_);
  if (!dict) return dict.error();
  for (const auto& t : dict->ShardedTables) {
    if (QualifiedName(t) != table_) continue;
    if (t.ColocateWithSchema.empty() && t.ColocateWithRelname.empty()) return {};
    return core::Errorf("table {} is collocated with other table", QualifiedName(t));
  }
  return core::Errorf("sharded table not found {}", table_);
}

// Drops the table's mark in the stored set, then starts the rebalance unless it is to be skipped.
core::Error Case::Exec(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  if (auto err = checkTable(ctx)) return span->SetError(err);
  auto moved = LoadPartMoveTables(*store_, ctx, *log_);
  if (!moved) return span->SetError(moved.error());
  // checkTable has shown that table_ equals a catalogue entry's qualified name, so it is the same
  // key partmove saves. Erasing a name that isn't there does nothing.
  moved->erase(table_);
  if (auto err = store_->PutPartMoveTables(ctx, *moved)) return span->SetError(err);
  // The cleared mark is already stored at this point, so skipping leaves out only the moving of
  // partitions.
  if (skip_) return {};
  // The call names no table: table_ decides whose mark is cleared, not what the service
  // rebalances.
  return span->SetError(svc_->EvenRebalance(ctx, true));
}

}  // namespace rebalance

// ---- the cluster store ----

core::Result<ClusterData> StoreViews::GetClusterData(const core::Context& ctx) { return store_->GetClusterData(ctx); }

core::Result<pg::ConnParams> StoreViews::GetConnstrMap(const core::Context& ctx, const RepGroup& group,
                                                       const ClusterData& data) {
  auto m = store_->GetConnstrMap(ctx, group, data);
  if (!m) return core::Fail(m.error());
  // The store returns a pair, of which the views need only the connection parameters.
  return m->first;
}

core::Result<ExtensionDictionary> StoreViews::GetExtensionDictionary(const core::Context& ctx) {
  // The catalogue is read by a free function that takes the store, not by a method of the store.
  return cluster::catalog::GetExtensionDictionary(ctx, store_);
}

core::Result<RepGroups> StoreViews::GetRepGroups(const core::Context& ctx) { return store_->GetRepGroups(ctx); }

core::Result<std::map<int, std::string>> StoreViews::GetConnstrs(const core::Context& ctx) {
  return store_->GetConnstrs(ctx);
}

core::Result<PartMoveSet> StoreViews::GetPartMoveTables(const core::Context& ctx) {
  return store_->GetPartMoveTables(ctx);
}

core::Error StoreViews::PutPartMoveTables(const core::Context& ctx, const PartMoveSet& tables) {
  return store_->PutPartMoveTables(ctx, tables);
}

}  // namespace vvz::cases::tables::sharded
