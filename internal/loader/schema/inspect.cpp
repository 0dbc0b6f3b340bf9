// The check of the migration file against the source database: its
// schemas, tables, views, functions, extensions and sequences.

#include <algorithm>
#include <set>

#include "internal/core/format.h"
#include "internal/loader/schema/loader.h"
#include "internal/pg/quote.h"

namespace vvz::loader::schema {

namespace {

// The LEFT JOIN with inhparent IS NULL keeps only tables without a parent. Partitions and
// inheritance children are left out, while a partitioned parent is listed and stands for them.
constexpr std::string_view kTablesSQL =
    "SELECT t.table_name\n\tFROM information_schema.tables t\n\tJOIN pg_catalog.pg_namespace n ON n.nspname = "
    "t.table_schema\n\tJOIN pg_catalog.pg_class c ON c.relname = t.table_name AND c.relnamespace = n.oid\n\tLEFT "
    "JOIN pg_catalog.pg_inherits i ON c.oid = i.inhrelid\n\tWHERE t.table_schema = $1 AND t.table_type = 'BASE "
    "TABLE' AND (i.inhparent IS NULL)\n\tORDER BY t.table_name";
constexpr std::string_view kViewsSQL = "SELECT table_name\nFROM information_schema.views\nWHERE table_schema=$1";
constexpr std::string_view kFunctionsSQL =
    "SELECT routine_name\nFROM information_schema.routines \nWHERE routine_schema=$1 AND routine_type='FUNCTION'";
constexpr std::string_view kSequencesSQL =
    "SELECT sequence_name, increment::BIGINT, data_type::TEXT FROM information_schema.sequences WHERE "
    "sequence_schema = $1";
// The last value a sequence handed out, read without drawing one; before
// its first use, the value below its start.
constexpr std::string_view kSequenceValueSQL =
    "SELECT COALESCE(last_value, start_value - increment_by) FROM pg_catalog.pg_sequences WHERE schemaname = $1 "
    "AND sequencename = $2";

// A skipped table keeps its entry in the status map instead of being erased, so checkSchema can
// tell a name that was skipped from one the source doesn't have.
enum TableStatus { kNotInSource = 0, kPresent = 1, kSkipped = 2 };

// A listed name matches the written one exactly or in its quoted form.
bool Matches(const std::vector<std::string>& names, const std::string& name) {
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& n) { return n == name || pg::QI(n) == name; });
}

}  // namespace

// Checks the file's values before connecting, so a bad file fails without touching the source. The
// connection is kept in srcConn, which the later inspection steps use; when one of them fails,
// NewLoader closes it.
core::Error Loader::validateSpec(const core::Context& ctx) {
  if (auto err = ValidateSpecValues(spec, *log)) return err;
  auto conn = connector->Connect(ctx, spec.Migrate.ConnStr);
  if (!conn) {
    log->Errorf("connect source database error: {}", conn.error());
    return core::Errorw(conn.error(), "connect source database error: {}", conn.error());
  }
  srcConn = *conn;
  // When the option lets a failure pass, createExtensions keeps the names read before it and the
  // inspection goes on with those.
  if (auto err = readExtensions(ctx); err && !checkOption("skip_create_extension_error")) return err;
  for (auto& s : spec.Migrate.Schemas) {
    if (auto err = checkSchema(ctx, s)) return err;
    // Puts tables with the same ColocatedWith next to each other, ordered by name within each run.
    // It comes after checkSchema so that the entries added there for AllTables are sorted too.
    std::stable_sort(s.Tables.begin(), s.Tables.end(), [](const Table& a, const Table& b) {
      if (a.ColocatedWith != b.ColocatedWith) return a.ColocatedWith < b.ColocatedWith;
      return a.Name < b.Name;
    });
  }
  return {};
}

// Runs a query that takes the schema as $1 and returns one text column. The argument what serves
// only the messages. An unknown schema gives an empty list, not an error, which is why callers
// check that the schema exists first.
core::Result<std::vector<std::string>> Loader::listNames(const core::Context& ctx, const std::string& schema,
                                                         std::string_view what, std::string_view sql) {
  std::vector<std::string> names;
  auto rows = srcConn->Query(ctx, sql, {schema});
  core::Error err = rows ? core::Error() : rows.error();
  if (rows) {
    while (!err && (*rows)->Next()) {
      std::string n;
      err = (*rows)->Scan(n);
      // After a failed Scan this adds a useless name, but the error ends the loop and the whole
      // list is then discarded.
      names.push_back(std::move(n));
    }
    // Next() returns false both at the end of the rows and on a failure; Err() tells the two
    // apart.
    if (!err) err = (*rows)->Err();
    (*rows)->Close();
  }
  if (err) {
    log->Errorf("query schema {} {} error: {}", schema, what, err);
    return core::Fail(core::Errorw(err, "query schema {} {} error: {}", schema, what, err));
  }
  log->Debugf("at schema {} found {}: {}", schema, what, core::V(names));
  log->Debugf("get {} from schema {} success", what, schema);
  return names;
}

core::Error Loader::readExtensions(const core::Context& ctx) {
  auto rows = srcConn->Query(ctx, "SELECT extname FROM pg_extension");
  core::Error err = rows ? core::Error() : rows.error();
  if (rows) {
    while (!err && (*rows)->Next()) {
      std::string n;
      err = (*rows)->Scan(n);
      if (!err) createExtensions.push_back(std::move(n));
    }
    if (!err) err = (*rows)->Err();
    (*rows)->Close();
  }
  if (err) {
    log->Errorf("get extensions info error: {}", err);
    return core::Errorw(err, "get extensions info error: {}", err);
  }
  return {};
}

// Works in two passes: the list of sequences is read and closed first, then each value is queried,
// because both use the single source connection. Results are appended to createSequences, which
// gathers the sequences of all schemas.
core::Error Loader::readSequences(const core::Context& ctx, const std::string& schema) {
  auto rows = srcConn->Query(ctx, kSequencesSQL, {schema});
  if (!rows) {
    log->Errorf("query schema {} sequences error: {}", schema, rows.error());
    return core::Errorw(rows.error(), "query schema {} sequences error: {}", schema, rows.error());
  }
  std::vector<sequence> found;
  core::Error err;
  while (!err && (*rows)->Next()) {
    sequence s;
    s.schema = schema;
    err = (*rows)->Scan(s.name, s.increment, s.dataType);
    found.push_back(std::move(s));
  }
  if (!err) err = (*rows)->Err();
  (*rows)->Close();
  if (err) {
    log->Errorf("fetch schema {} sequences error: {}", schema, err);
    return core::Errorw(err, "fetch schema {} sequences error: {}", schema, err);
  }
  for (auto& s : found) {
    // For an unused sequence with start 100 and increment 10 the query yields 90, so the value
    // always means "already handed out" and never the next one to draw.
    if (auto e = srcConn->QueryRow(ctx, kSequenceValueSQL, {s.schema, s.name}).Scan(s.currentValue)) {
      log->Errorf("get sequence {}.{} last value error: {}", s.schema, s.name, e);
      return core::Errorw(e, "get sequence {}.{} last value error: {}", s.schema, s.name, e);
    }
    createSequences.push_back(std::move(s));
  }
  return {};
}

// Sets SourceType for a table that names its own source. The lists are queried here instead of
// reusing those of checkSchema, because the source may lie in another schema than the one being
// checked. Tables are tried before views, and functions only when SourceInfo marks the source as
// one.
core::Error Loader::findSourceType(const core::Context& ctx, Table& t) {
  auto src = t.SourceInfo();
  if (!src) return src.error();
  if (auto found = checkSchemaExists(ctx, *srcConn, "source", src->Schema); !found) return found.error();
  if (src->IsFunc) {
    auto funcs = listNames(ctx, src->Schema, "functions", kFunctionsSQL);
    if (!funcs) return funcs.error();
    if (!Matches(*funcs, src->Name))
      return core::Errorf("invalid source function name {} in schema {}", src->Name, src->Schema);
    t.SourceType = kSourceFunction;
    return {};
  }
  auto tables = listNames(ctx, src->Schema, "tables", kTablesSQL);
  if (!tables) return tables.error();
  if (Matches(*tables, src->Name)) {
    t.SourceType = kSourceTable;
    return {};
  }
  auto views = listNames(ctx, src->Schema, "views", kViewsSQL);
  if (!views) return views.error();
  if (Matches(*views, src->Name)) {
    t.SourceType = kSourceView;
    return {};
  }
  return core::Errorf("invalid source name {} in schema {}", src->Name, src->Schema);
}

// Builds the table's statement and records it, or the table's problem.
core::Error Loader::addTable(const core::Context& ctx, const Schema& s, Table& t) {
  auto query = makeCreateTableQuery(ctx, *srcConn, s.Name, t);
  if (!query) {
    // Only a global table may be passed over for lack of a primary key, and only with the option
    // set. It is recorded in problemTables and success is returned, so the inspection continues;
    // in other cases the error ends it.
    if (core::Is(query.error(), ErrPrimaryKeyNotFound) && t.Type == "global" && checkOption("skip_no_pkey_tables")) {
      auto name = pg::MakeFullTableName(s.Name, t.Name);
      log->Infof("table {} was SKIPPED", name);
      problemTables[name] = "no primary key";
      return {};
    }
    return query.error();
  }
  TableLoad tl{t.Destination, *query, t.Source, t.SourceType, t.Priority};
  // The key is safe to read here: std::move is only a cast, and the name is moved out later, by
  // the assignment itself. A second table with the same destination replaces the earlier entry.
  createTables[tl.Name] = std::move(tl);
  return {};
}

// Fills the schema's defaults in place, then settles the listed tables, and last adds the unlisted
// ones when AllTables is set. The order matters: the last step leaves out what the earlier ones
// skipped, recorded or found to be a problem.
core::Error Loader::checkSchema(const core::Context& ctx, Schema& s) {
  if (s.Name.empty()) return logged(core::New("empty schema name"));
  if (auto found = checkSchemaExists(ctx, *srcConn, "source", s.Name); !found) return found.error();
  if (s.DefaultType.empty()) s.DefaultType = "global";
  if (s.DefaultPartitions < 0)
    return logged(core::Errorf("default partitions for schema {} not valid: {}", s.Name, s.DefaultPartitions));
  // Zero counts as not given and becomes 20; negative values were refused above. A table whose own
  // Partitions is 0 then takes this number, so with a default of 8 a table that sets 4 keeps 4 and
  // the others get 8.
  if (s.DefaultPartitions == 0) s.DefaultPartitions = 20;
  if (s.Tables.empty() && !s.AllTables) return logged(core::Errorf("no table settings in schema {}", s.Name));
  if (checkOption("create_sequence")) {
    if (auto err = readSequences(ctx, s.Name))
      return logged(core::Errorw(err, "check source schema {} sequences error: {}", s.Name, err));
  }
  auto tables = listNames(ctx, s.Name, "tables", kTablesSQL);
  if (!tables)
    return logged(core::Errorw(tables.error(), "check source schema {} tables error: {}", s.Name, tables.error()));
  std::map<std::string, TableStatus> status;
  for (const auto& n : *tables) status[n] = kPresent;
  for (const auto& skip : s.SkipTables) {
    auto it = status.find(skip);
    // Requiring kPresent refuses a name the source lacks and also one listed twice, since the
    // second occurrence finds it already marked kSkipped.
    if (it == status.end() || it->second != kPresent)
      return logged(core::Errorf("invalid table name {} in skip_tables section schema {}", skip, s.Name));
    it->second = kSkipped;
  }
  for (auto& t : s.Tables) {
    if (t.Type.empty()) t.Type = s.DefaultType;
    if (t.Partitions == 0) t.Partitions = s.DefaultPartitions;
    // A table with a source of its own is checked against that source only. Its name need not
    // exist in this schema, and skip_tables has no effect on it.
    if (!t.Source.empty()) {
      if (auto err = findSourceType(ctx, t)) return logged(err);
    } else {
      auto it = status.find(t.Name);
      if (it == status.end())
        return logged(core::Errorf("invalid table name {} in {} schema {}", t.Name, "source", s.Name));
      // The entry stays in s.Tables but gets no CREATE TABLE statement, so it is missing from
      // createTables.
      if (it->second == kSkipped) {
        log->Debugf("skip table \"{}\".\"{}\"", s.Name, t.Name);
        continue;
      }
    }
    if (auto err = CheckTableSettings(s.Name, t, *log)) return err;
    if (auto err = addTable(ctx, s, t)) return err;
  }
  if (s.AllTables) {
    // With a, b and c in the source, a listed above and c skipped, only b is added here. A table
    // already in problemTables is passed over, or it would be tried and reported again.
    for (const auto& [name, st] : status) {
      if (st != kPresent || createTables.contains(pg::MakeFullTableName(s.Name, name))) continue;
      if (problemTables.contains(pg::MakeFullTableName(s.Name, name))) continue;
      Table t;
      t.Name = name;
      t.Type = s.DefaultType;
      t.Partitions = s.DefaultPartitions;
      // The entry is stored first and addTable is given the stored one, so changes made through
      // its reference remain in the spec. Growing s.Tables is fine here because the loop walks
      // status.
      s.Tables.push_back(t);
      if (auto err = addTable(ctx, s, s.Tables.back())) return err;
    }
  }
  return {};
}

}  // namespace vvz::loader::schema
