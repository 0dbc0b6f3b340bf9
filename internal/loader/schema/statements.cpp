// The CREATE TABLE statement of each migrated table, built from the
// source's catalogs, and the routing key of each sharded table.

#include <map>

#include "internal/loader/hash/hash.h"
#include "internal/loader/schema/loader.h"
#include "internal/loader/sqlnames.h"
#include "internal/pg/quote.h"

namespace vvz::loader::schema {

namespace {

// An inner join to pg_type leaves out dropped columns, whose catalog row has type 0, and attnum >
// 0 leaves out system columns. $1 is cast to regclass, so it has to be a quoted, qualified name,
// and a missing table raises an error instead of giving no rows. The attnum order becomes the
// column order of the new table.
constexpr std::string_view kTableColumnsSQL =
    "SELECT a.attname, a.attnotnull, pg_catalog.format_type(a.atttypid, a.atttypmod) AS type, "
    "COALESCE(pg_catalog.pg_get_expr(d.adbin, d.adrelid),'') AS default_value, t.typname AS udt_type "
    "FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 "
    "JOIN pg_catalog.pg_type t ON t.oid = a.atttypid "
    "LEFT JOIN pg_catalog.pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
    "WHERE c.oid = $1::regclass ORDER BY a.attnum";
// The three argument arrays are unnested side by side and just mode 't', the output columns of
// RETURNS TABLE, is kept; the ordinality keeps their declared order. Unlike the query above, $1
// and $2 are compared with catalog names as text, so they are passed unquoted and in exact case.
constexpr std::string_view kFunctionColumnsSQL =
    "SELECT a.name, pg_catalog.format_type(a.type, NULL) as type, t.typname AS udt_type "
    "FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace "
    "CROSS JOIN LATERAL unnest(p.proargmodes, p.proargnames, p.proallargtypes) WITH ORDINALITY AS a(mode, name, "
    "type, ord) JOIN pg_catalog.pg_type t ON t.oid = a.type "
    "WHERE n.nspname = $1 AND p.proname = $2 AND a.mode = 't'::char ORDER BY p.oid, a.ord";
// The braces take the constraint type through fmt::format before the query is sent: p for the
// primary key, c for checks. The schema and table remain bound parameters.
constexpr std::string_view kConstraintSQL =
    "SELECT pg_get_constraintdef(con.oid) AS constraintdef FROM pg_catalog.pg_constraint con "
    "JOIN pg_catalog.pg_class c ON c.oid = con.conrelid JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "WHERE con.contype = '{}' AND n.nspname = $1 AND c.relname = $2";

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Empty parts are kept and blanks are not trimmed: "a, b" gives "a" and " b", "a," gives "a" and
// "", and an empty string gives one empty part, so the result has at least one element.
std::vector<std::string> Split(std::string_view s) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (;;) {
    auto comma = s.find(',', from);
    parts.emplace_back(s.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
    if (comma == std::string_view::npos) return parts;
    from = comma + 1;
  }
}

// The name an identifier written in SQL stands for: a quoted one its
// text, an unquoted one folded to lower case.
std::string Resolved(std::string_view written) {
  // The length test keeps a lone quote character from counting as both the opening and the closing
  // one.
  if (written.size() >= 2 && written.front() == '"' && written.back() == '"') return pg::QU(written);
  std::string s(written);
  // Folds ASCII letters alone, independent of the locale; other bytes pass through unchanged.
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Turns a sequence default into the cluster's own call and leaves other defaults as they are. For
// example nextval('s'::regclass) loses its first 8 characters, gets the new function name, and
// then drops the 10 characters of the cast, giving korvane.next_value('s').
std::string Rewritten(const std::string& def) {
  if (!def.starts_with("nextval(")) return def;
  std::string out = "korvane.next_value(" + def.substr(8);
  if (auto cast = out.find("::regclass"); cast != std::string::npos) out.erase(cast, 10);
  return out;
}

// What routing needs of a column: its zero-based position in the CREATE TABLE list and the hash
// function for its type.
struct columnData {
  int Number = 0;
  hash::HashFunc Func = nullptr;
};

}  // namespace

// Builds the clause from a configured column list, quoting each part by itself, so that it has the
// same form as the constraint text read from the catalogs and can go through
// ModifyPrimaryKeyForDist as well.
std::string PrimaryKeyOfList(const std::string& columns) {
  std::string list;
  for (const auto& part : Split(columns)) {
    if (!list.empty()) list += ",";
    list += QuoteTypedIdentifier(part);
  }
  return "PRIMARY KEY (" + list + ")";
}

// Puts the distribution columns at the front of the key and appends the key's remaining columns in
// their old order. Names are compared in resolved form, so case and quoting do not cause
// duplicates. With key "PRIMARY KEY (id, tenant)" and distribution by tenant, tenant goes first,
// id is added, and the second tenant is skipped, leaving tenant,id.
std::string ModifyPrimaryKeyForDist(const std::string& key, const std::string& distributedBy) {
  std::vector<std::string> items, names;
  for (const auto& part : Split(distributedBy)) {
    items.push_back(QuoteTypedIdentifier(part));
    names.push_back(Resolved(Trim(part)));
  }
  auto open = key.find('('), close = key.find(')');
  // Text without a parenthesised column list is returned unchanged.
  if (open == std::string::npos || close == std::string::npos || close < open) return key;
  for (const auto& col : Split(std::string_view(key).substr(open + 1, close - open - 1))) {
    auto name = Resolved(Trim(col));
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.push_back(name);
    items.push_back(col);
  }
  std::string joined;
  for (const auto& i : items) joined += (joined.empty() ? "" : ",") + i;
  // Whatever follows the first closing parenthesis, such as an INCLUDE list, is carried over as it
  // was.
  return key.substr(0, open + 1) + joined + key.substr(close);
}

core::Result<std::vector<columnInfo>> Loader::getTableColumns(const core::Context& ctx, pg::connect::Connect& conn,
                                                              const std::string& schema, const std::string& name) {
  auto rows = conn.Query(ctx, kTableColumnsSQL, {pg::MakeFullTableName(schema, name)});
  if (!rows) return core::Fail(logged(core::Errorw(rows.error(), "get source table info {}.{} error: {}", schema,
                                                   name, rows.error())));
  std::vector<columnInfo> cols;
  core::Error err;
  // A failed Scan ends the loop; the half-read column pushed after it is never returned, because
  // err is checked before cols.
  while (!err && (*rows)->Next()) {
    columnInfo c;
    err = (*rows)->Scan(c.attrName, c.attrNotNul, c.attrType, c.attrDefault, c.attrUdtType);
    cols.push_back(std::move(c));
  }
  // Next also returns false when the stream breaks, so Err tells a complete list from a truncated
  // one. It is read before Close, and the Scan error takes precedence when both are set.
  auto rowsErr = (*rows)->Err();
  (*rows)->Close();
  if (err) return core::Fail(logged(core::Errorw(err, "get source table from info {}.{} error: {}", schema, name, err)));
  if (rowsErr)
    return core::Fail(logged(core::Errorw(rowsErr, "get source table info {}.{} error: {}", schema, name, rowsErr)));
  return cols;
}

core::Result<std::vector<columnInfo>> Loader::getFunctionColumns(const core::Context& ctx,
                                                                 pg::connect::Connect& conn,
                                                                 const std::string& schema,
                                                                 const std::string& name) {
  auto rows = conn.Query(ctx, kFunctionColumnsSQL, {schema, name});
  if (!rows) return core::Fail(logged(core::Errorw(rows.error(), "get source function info {}.{} error: {}", schema,
                                                   name, rows.error())));
  std::vector<columnInfo> cols;
  core::Error err;
  while (!err && (*rows)->Next()) {
    columnInfo c;
    // The query yields neither nullability nor defaults, so those two fields stay as columnInfo
    // initialises them.
    err = (*rows)->Scan(c.attrName, c.attrType, c.attrUdtType);
    cols.push_back(std::move(c));
  }
  auto rowsErr = (*rows)->Err();
  (*rows)->Close();
  if (err)
    return core::Fail(logged(core::Errorw(err, "get source function from info {}.{} error: {}", schema, name, err)));
  if (rowsErr)
    return core::Fail(logged(core::Errorw(rowsErr, "get source function info {}.{} error: {}", schema, name, rowsErr)));
  return cols;
}

// Looks for the key in order: the configured SourcePK, then the source's catalogs, which are asked
// for real tables only. ErrNotFound means that there is no key, and makeCreateTableQuery decides
// whether that is acceptable; other errors are real failures.
core::Result<std::string> Loader::getPrimaryKey(const core::Context& ctx, pg::connect::Connect& conn,
                                                const std::string& schema, const std::string& name, const Table& t) {
  std::string key;
  if (!t.SourcePK.empty()) {
    key = PrimaryKeyOfList(t.SourcePK);
  } else if (t.SourceType != kSourceTable) {
    log->Debugf("primary key not defined for {} table {}.{}", "source", schema, t.Name);
    return core::Fail(ErrNotFound);
  } else {
    auto err = conn.QueryRow(ctx, fmt::format(kConstraintSQL, "p"), {schema, name}).Scan(key);
    if (err == pg::connect::ErrRowNoRows) {
      log->Debugf("primary key for {} table {}.{} not found", "source", schema, t.Name);
      return core::Fail(ErrNotFound);
    }
    if (err)
      return core::Fail(logged(core::Errorw(err, "get primary key for {} table {}.{} error: {}", "source", schema,
                                            t.Name, err)));
  }
  // Applied to configured and catalog keys alike, so a sharded table's key starts with its
  // distribution columns wherever it came from.
  if (t.Type == "sharded") key = ModifyPrimaryKeyForDist(key, t.DistributedBy);
  return key;
}

// Returns the full constraint definitions, ready to be listed as items of a CREATE TABLE. A table
// without checks gives an empty list.
core::Result<std::vector<std::string>> Loader::getCheckConstraints(const core::Context& ctx,
                                                                   pg::connect::Connect& conn,
                                                                   const std::string& schema,
                                                                   const std::string& name) {
  std::vector<std::string> checks;
  auto rows = conn.Query(ctx, fmt::format(kConstraintSQL, "c"), {schema, name});
  core::Error err = rows ? core::Error() : rows.error();
  if (rows) {
    while (!err && (*rows)->Next()) {
      std::string c;
      err = (*rows)->Scan(c);
      checks.push_back(std::move(c));
    }
    if (!err) err = (*rows)->Err();
    (*rows)->Close();
  }
  if (err)
    return core::Fail(
        logged(core::Errorw(err, "get check constraints for {} table {}.{} error: {}", "source", schema, name, err)));
  return checks;
}

core::Result<std::string> Loader::makeCreateTableQuery(const core::Context& ctx, pg::connect::Connect& conn,
                                                       const std::string& schema, Table& t) {
  // A destination names the table within the entry's schema.
  std::string table = pg::MakeFullTableName(schema, t.Destination.empty() ? t.Name : t.Destination);
  // The argument is changed: from here on Destination holds the qualified name used in the
  // statement.
  t.Destination = table;
  std::string srcSchema = schema, srcName = t.Name;
  // An explicit source replaces both schema and name for the catalog lookups; the new table still
  // goes into the entry's schema.
  if (!t.Source.empty()) {
    auto src = t.SourceInfo();
    if (!src) return core::Fail(src.error());
    srcSchema = src->Schema;
    srcName = src->Name;
  }
  auto cols = t.SourceType == kSourceFunction ? getFunctionColumns(ctx, conn, srcSchema, srcName)
                                              : getTableColumns(ctx, conn, srcSchema, srcName);
  if (!cols) return core::Fail(cols.error());

  std::vector<std::string> items;
  std::map<std::string, columnData> keyed;
  for (const auto& c : *cols) {
    std::string item = QuoteIdentifier(c.attrName) + " " + c.attrType;
    if (c.attrNotNul) item += " NOT NULL";
    if (!c.attrDefault.empty()) item += " DEFAULT " + Rewritten(c.attrDefault);
    // items holds just the columns read so far, so its size is this column's zero-based position:
    // the third column gets 2. Types without a hash function are not entered.
    if (auto f = hash::FindHashFunc(c.attrUdtType))
      keyed[c.attrName] = columnData{static_cast<int>(items.size()), f};
    items.push_back(std::move(item));
  }
  // The key is added after the columns, so it does not shift the positions already stored in
  // keyed. A missing key is tolerated except for a global table.
  auto key = getPrimaryKey(ctx, conn, srcSchema, srcName, t);
  if (key) {
    items.push_back(*key);
  } else if (!core::Is(key.error(), ErrNotFound)) {
    return core::Fail(key.error());
  } else if (t.Type == "global") {
    return core::Fail(core::Errorw(ErrPrimaryKeyNotFound, "table {}.{}: {}", schema, t.Name, ErrPrimaryKeyNotFound));
  }
  if (t.SourceType == kSourceTable) {
    auto checks = getCheckConstraints(ctx, conn, srcSchema, srcName);
    if (!checks) return core::Fail(checks.error());
    items.insert(items.end(), checks->begin(), checks->end());
  }

  std::string q = "CREATE TABLE " + table + " (\n\t";
  for (size_t i = 0; i < items.size(); ++i) q += (i ? ",\n\t" : "") + items[i];
  q += "\n)";
  if (t.Type == "global") {
    q += " WITH (global)";
    return q;
  }
  // KindRank in tables.cpp recognises the kind of table by searching the finished statement for
  // "WITH (global)" and ", colocate_with = '", so the spelling and spacing of these options must
  // change in both places together.
  q += " WITH (distributed_by = " + pg::QL(t.DistributedBy) + ", num_parts = " + std::to_string(t.Partitions);
  if (!Trim(t.ColocatedWith).empty()) q += ", colocate_with = " + pg::QL(t.ColocatedWith);
  q += ")";

  std::vector<optimizer::KeyField> keys;
  for (const auto& part : Split(t.DistributedBy)) {
    auto it = keyed.find(Resolved(part));
    // One key column without a known hash function is enough to leave the table out of
    // rgOptimizeTable; the statement itself is returned all the same.
    if (it == keyed.end()) return q;
    keys.push_back({it->second.Number, it->second.Func});
  }
  // Stored under the qualified destination name, with the fields in distribution order, not column
  // order.
  rgOptimizeTable[table] = std::move(keys);
  return q;
}

}  // namespace vvz::loader::schema
