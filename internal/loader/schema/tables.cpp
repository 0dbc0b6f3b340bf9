// The migrated tables on the cluster: the refusal of local tables of the
// same names, their creation or emptying in a fixed order, and their
// indexes and foreign keys after the load.

#include <algorithm>

#include "internal/core/task_group.h"
#include "internal/loader/loader.h"
#include "internal/loader/schema/loader.h"
#include "internal/pg/quote.h"

namespace vvz::loader::schema {

namespace {

// The end of the identifier that starts at from (quoted or bare), or npos.
size_t IdentifierEnd(std::string_view s, size_t from) {
  if (from >= s.size()) return std::string_view::npos;
  // A bare identifier ends at a blank, a dot or an opening parenthesis; one of zero length counts
  // as no identifier.
  if (s[from] != '"') {
    size_t end = from;
    while (end < s.size() && s[end] != ' ' && s[end] != '.' && s[end] != '(') ++end;
    return end == from ? std::string_view::npos : end;
  }
  for (size_t i = from + 1; i < s.size(); ++i) {
    if (s[i] != '"') continue;
    // A doubled quote inside a quoted identifier is an escaped quote, so both characters are
    // skipped: "a""b" is one identifier, and the result points just past its last quote.
    if (i + 1 < s.size() && s[i + 1] == '"') {
      ++i;
      continue;
    }
    return i + 1;
  }
  return std::string_view::npos;
}

// The rank for creation order: global tables 0, sharded tables 1, colocated tables 2, so that a
// colocated table comes after the sharded ones it can refer to. The kind is read from the
// statement text that makeCreateTableQuery wrote.
int KindRank(const TableLoad& t) {
  if (t.Query.find("WITH (global)") != std::string::npos) return 0;
  if (t.Query.find(", colocate_with = '") != std::string::npos) return 2;
  return 1;
}

// The object a table's source is named by in the source's catalogs.
std::string SourceObject(const TableLoad& t) {
  // Without an explicit source the table has the same name on both sides.
  if (t.Source.empty()) return t.Name;
  // A temporary Table is filled just to reuse its parsing of Source. If that fails, the text is
  // passed on as written and left to the regclass cast in the queries.
  Table tmp;
  tmp.Source = t.Source;
  auto src = tmp.SourceInfo();
  if (!src) return t.Source;
  return pg::MakeFullTableName(src->Schema, src->Name);
}

// Collects a query of one text column. The rows are closed before returning, on errors too, which
// matters because the callers share the single source session.
core::Result<std::vector<std::string>> Strings(const core::Context& ctx, pg::connect::Connect& conn,
                                               std::string_view sql, const pg::connect::Args& args) {
  std::vector<std::string> out;
  auto rows = conn.Query(ctx, sql, args);
  if (!rows) return core::Fail(rows.error());
  core::Error err;
  while (!err && (*rows)->Next()) {
    std::string s;
    err = (*rows)->Scan(s);
    out.push_back(std::move(s));
  }
  if (!err) err = (*rows)->Err();
  (*rows)->Close();
  if (err) return core::Fail(err);
  return out;
}

}  // namespace

// Replaces the table in an index definition by walking its fixed opening words, never by
// searching, so an index or column with the table's name is not touched. "CREATE INDEX i ON ONLY
// public.t USING btree (a)" with table s.d becomes "CREATE INDEX i ON s.d USING btree (a)". Text
// of another shape gives nullopt.
std::optional<std::string> RewriteIndexTable(const std::string& def, const std::string& table) {
  std::string_view s = def;
  size_t pos = 0;
  // Moves pos past the word if it comes next and otherwise leaves pos alone, so optional words can
  // be tried without checking the result. pos must not be npos here, hence the checks after
  // IdentifierEnd.
  auto take = [&](std::string_view word) {
    if (s.substr(pos).starts_with(word)) {
      pos += word.size();
      return true;
    }
    return false;
  };
  if (!take("CREATE ")) return std::nullopt;
  take("UNIQUE ");
  if (!take("INDEX ")) return std::nullopt;
  pos = IdentifierEnd(s, pos);
  if (pos == std::string_view::npos || !take(" ON ")) return std::nullopt;
  // The kept head ends before ONLY, which is how that word disappears from the result.
  size_t head = pos;
  take("ONLY ");  // an index on a partitioned source: the copy covers the partitions
  // Steps over a name with any number of dotted parts, so qualified and plain names both work.
  for (;;) {
    pos = IdentifierEnd(s, pos);
    if (pos == std::string_view::npos) return std::nullopt;
    if (!take(".")) break;
  }
  if (!s.substr(pos).starts_with(" USING ")) return std::nullopt;
  return std::string(s.substr(0, head)) + table + std::string(s.substr(pos));
}

// Asks each group in turn, since a local table is visible only where it was made. Nothing is
// changed here; the first local table found stops the run with an error naming its group.
core::Error Loader::checkLocalTables(const core::Context& ctx, const RepGroups& rgs, const ClusterData& data) {
  for (const auto& [id, rg] : rgs) {
    auto conn = makeConnect(ctx, data, rg);
    if (!conn) return conn.error();
    struct Closer {
      pg::connect::ConnectPtr c;
      const core::Context& ctx;
      ~Closer() { c->Close(ctx); }
    } closer{*conn, ctx};
    for (const auto& [name, t] : createTables) {
      bool exists = false;
      if (auto err = (*conn)->QueryRow(ctx, "SELECT to_regclass($1) IS NOT NULL", {name}).Scan(exists))
        return logged(core::Errorw(err, "failed to check existence of table {}: {}", name, err));
      // An absent table is no conflict, and to_regclass gives null for it where a regclass cast
      // would raise an error.
      if (!exists) continue;
      auto local = loader::Loader::CheckTableIsLocal(ctx, **conn, *log, name);
      if (!local) return local.error();
      if (*local) return logged(core::Errorf("local table {} exist in repgroup {}", name, rg.MarloName));
    }
  }
  return {};
}

// Fills all with each table in creation order, and created with those made here from a source that
// is not a function. Tables that already existed are missing from created, so createIndexes and
// createForeignKeys, when given that list, leave them alone.
core::Error Loader::prepareDestinationTables(const core::Context& ctx, pg::connect::Connect& master,
                                             std::vector<TableLoad>& all, std::vector<TableLoad>& created) {
  log->Info("check destination tables");
  all.clear();
  created.clear();
  for (const auto& [name, t] : createTables) all.push_back(t);
  // Within a kind a higher Priority goes first, and equal priorities go by name, so the order is
  // the same on each run.
  std::stable_sort(all.begin(), all.end(), [](const TableLoad& a, const TableLoad& b) {
    if (KindRank(a) != KindRank(b)) return KindRank(a) < KindRank(b);
    if (a.Priority != b.Priority) return a.Priority > b.Priority;
    return a.Name < b.Name;
  });
  for (const auto& t : all) {
    bool exists = false;
    if (auto err = master.QueryRow(ctx, "SELECT to_regclass($1) IS NOT NULL", {t.Name}).Scan(exists))
      return logged(core::Errorw(err, "check {} table {} error: {}", "destination", t.Name, err));
    if (exists) {
      log->Infof("{} table {} exists", "destination", t.Name);
      // Without truncate_table an existing table keeps its rows.
      if (!checkOption("truncate_table")) continue;
      if (auto err = execLogged(ctx, master, "TRUNCATE TABLE " + t.Name))
        return logged(core::Errorw(err, "truncate {} table {} error: {}", "destination", t.Name, err));
      log->Infof("truncate {} table {} success", "destination", t.Name);
      continue;
    }
    if (!checkOption("create_table")) return logged(core::Errorf("{} table {} not found", "destination", t.Name));
    if (auto err = execLogged(ctx, master, t.Query)) {
      log->Debugf("query: {}", t.Query);
      return logged(core::Errorw(err, "{} table {} not found. create table failed with error: {}", "destination",
                                 t.Name, err));
    }
    // A function has no indexes or foreign keys to copy, so its table does not enter created.
    if (t.SourceType == kSourceFunction) continue;
    created.push_back(t);
    log->Infof("create {} table {} success", "destination", t.Name);
  }
  return {};
}

// Leaves out the primary key's index, because the key is already part of the CREATE TABLE
// statement. Indexes behind unique constraints are included and come over as plain unique indexes.
core::Result<std::vector<std::string>> Loader::getCreateIndexes(const core::Context& ctx, const TableLoad& t) {
  auto defs = Strings(ctx, *srcConn,
                      "SELECT pg_catalog.pg_get_indexdef(i.indexrelid, 0, true) FROM pg_catalog.pg_index i "
                      "JOIN pg_catalog.pg_class c2 ON c2.oid = i.indexrelid "
                      "LEFT JOIN pg_catalog.pg_constraint con ON con.conrelid = i.indrelid AND con.conindid = "
                      "i.indexrelid WHERE i.indrelid = $1::regclass AND ((contype IS NULL) OR (contype != 'p')) "
                      "ORDER BY i.indisprimary DESC, c2.relname",
                      {SourceObject(t)});
  if (!defs)
    return core::Fail(logged(
        core::Errorw(defs.error(), "get indexes for {} table {} error: {}", "source", t.Name, defs.error())));
  std::vector<std::string> out;
  for (const auto& d : *defs) {
    auto rewritten = RewriteIndexTable(d, t.Name);
    // A definition that could not be rewritten is used as the source gave it.
    out.push_back(rewritten ? *rewritten : d);
  }
  return out;
}

core::Error Loader::createIndexes(const core::Context& ctx, const ClusterData& data, const RepGroup& masterRG,
                                  const std::vector<TableLoad>& created) {
  log->Info("create indexes");
  // The statements first: the source has one session.
  std::vector<std::vector<std::string>> stmts;
  // stmts gets one entry for each created table, an empty one included, so that the same index
  // serves created, stmts and failed.
  for (const auto& t : created) {
    auto s = getCreateIndexes(ctx, t);
    if (!s) return s.error();
    stmts.push_back(std::move(*s));
  }
  // Each table's indexes on a master session of its own, the tables at
  // once: a session builds one index at a time, and each build waits for
  // every group. The first failure in the tables' order is returned.
  std::vector<core::Error> failed(created.size());
  {
    core::TaskGroup builds(ctx);
    for (size_t i = 0; i < created.size(); ++i) {
      if (stmts[i].empty()) continue;
      // i is captured by value because the loop moves on while the task runs; the vectors are
      // captured by reference and outlive the tasks because of the Wait below. Each task writes
      // only its own slot of failed, so no lock is needed there.
      builds.Go([&, i](const core::Context& c) {
        auto conn = makeConnect(c, data, masterRG);
        if (!conn) {
          failed[i] = core::Errorw(conn.error(), "create index error: {}", conn.error());
          return core::Error();
        }
        for (const auto& sql : stmts[i]) {
          if (auto err = execLogged(c, **conn, sql)) {
            log->Errorf("create index error: {}", err);
            // With the option set, a failed build is just logged and the table's next index is
            // tried. A failed connection is recorded whatever the option says.
            if (!checkOption("skip_create_index_error")) {
              failed[i] = core::Errorw(err, "create index error: {}", err);
              break;
            }
          }
        }
        (*conn)->Close(c);
        // The group is told of success even after a failure; the real outcome is in failed, which
        // keeps the choice of error independent of which task finished first.
        return core::Error();
      });
    }
    builds.Wait();
  }
  for (auto& err : failed)
    if (err) return err;
  return {};
}

core::Result<std::vector<std::string>> Loader::getCreateForeignKeys(const core::Context& ctx, const TableLoad& t) {
  auto defs = Strings(ctx, *srcConn,
                      "SELECT pg_get_constraintdef(oid) FROM pg_catalog.pg_constraint WHERE contype = 'f' and "
                      "conrelid::regclass = $1::regclass ORDER BY conname",
                      {SourceObject(t)});
  if (!defs)
    return core::Fail(
        core::Errorw(defs.error(), "get foreign keys {} table {} error: {}", "source", t.Name, defs.error()));
  std::vector<std::string> out;
  // The definition carries no constraint name, so the destination chooses one. The referenced
  // table appears as the source spells it.
  for (const auto& d : *defs) out.push_back(fmt::format("ALTER TABLE {} ADD {}", t.Name, d));
  return out;
}

// Runs one statement at a time on the master session, after all tables in the list exist, since a
// foreign key may refer to a table later in the list.
core::Error Loader::createForeignKeys(const core::Context& ctx, pg::connect::Connect& master,
                                      const std::vector<TableLoad>& created) {
  log->Info("create foreign keys");
  const bool skip = checkOption("skip_create_foreign_key_error");
  for (const auto& t : created) {
    auto stmts = getCreateForeignKeys(ctx, t);
    if (!stmts) {
      log->Errorf("failed to create foreign key: {}", stmts.error());
      // The skip option covers a failed catalog read as well: this table's foreign keys are passed
      // over and the next table is tried.
      if (skip) continue;
      return stmts.error();
    }
    for (const auto& sql : *stmts) {
      if (auto err = execLogged(ctx, master, sql)) {
        log->Errorf("create foreign key error: {}", err);
        if (!skip) return core::Errorw(err, "create foreign key error: {}", err);
      }
    }
  }
  return {};
}

// Lists direct children only, because pg_inherits is joined once; deeper partitions need a call
// for each level. A table without partitions gives an empty list. The name is cast to regclass, so
// it must be quoted where needed.
core::Result<std::vector<std::string>> Loader::getPartitions(const core::Context& ctx, const std::string& table) {
  // Quoted names, so that mixed-case partitions are found again.
  auto parts = Strings(ctx, *srcConn,
                       "SELECT pg_catalog.quote_ident(n.nspname) || '.' || pg_catalog.quote_ident(c.relname) "
                       "FROM pg_catalog.pg_class s JOIN pg_catalog.pg_inherits i ON i.inhparent = s.oid "
                       "JOIN pg_catalog.pg_class c ON c.oid = i.inhrelid "
                       "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
                       "WHERE s.oid = $1::regclass ORDER BY 1",
                       {table});
  if (!parts)
    return core::Fail(logged(
        core::Errorw(parts.error(), "check partitions for {} table {} error: {}", "source", table, parts.error())));
  return parts;
}

}  // namespace vvz::loader::schema
