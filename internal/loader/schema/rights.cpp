// Roles, ownership and grants of the migrated tables, read from the
// source's catalogs.
//
// Roles and memberships belong to each server, so they are made on every
// group; grants and ownership changes of shared tables reach the other
// groups through the extension, so they run on the master group only.

#include <set>
#include <sstream>

#include "internal/loader/schema/loader.h"
#include "internal/loader/sqlnames.h"
#include "internal/pg/connect/scram.h"
#include "internal/pg/quote.h"

namespace vvz::loader::schema {

namespace {

// The privilege words a GRANT may carry; anything else read from the
// source is not written into a statement.
const std::set<std::string, std::less<>> kPrivileges = {"SELECT",     "INSERT",  "UPDATE",  "DELETE",
                                                        "TRUNCATE",   "REFERENCES", "TRIGGER"};

// A grantee as it goes into a GRANT: PUBLIC is the key word, not a role.
std::string Grantee(const std::string& name) { return name == "PUBLIC" ? name : QuoteIdentifier(name); }

// Gives the text by which the source catalogs are asked for a table's origin: the table's own name
// when Source is empty, else schema and name put together again. A Source that does not split is
// handed on as written, so it is the catalog lookup that has to deal with it.
std::string SourceObjectOf(const TableLoad& t) {
  if (t.Source.empty()) return t.Name;
  Table tmp;
  tmp.Source = t.Source;
  auto src = tmp.SourceInfo();
  if (!src) return t.Source;
  std::string name = pg::MakeFullTableName(src->Schema, src->Name);
  // SourceInfo cuts the name at its first parenthesis, but a function is looked up by its full
  // signature. For public.f(integer) the part "(integer)" is put back here; the find succeeds
  // because IsFunc is set only when a parenthesis was seen.
  if (src->IsFunc) name += t.Source.substr(t.Source.find('('));
  return name;
}

// Filled by fmt::format with the schema and name columns of the view being read; $1 is the name
// from SourceObjectOf. Both sides become relation oids, so the way a name is quoted does not
// matter, and quote_ident keeps capitals in catalog names from being folded. A $1 that names no
// relation gives null, and so no row.
constexpr std::string_view kSameRelation =
    "to_regclass(pg_catalog.quote_ident({0}) || '.' || pg_catalog.quote_ident({1})) = to_regclass($1)";

}  // namespace

// Works on words split at blanks, so a masked statement comes back with each run of blanks joined
// into one. A statement without the upper-case word PASSWORD is returned untouched. The result is
// for the log only; the statement that runs is the caller's own string.
std::string HideRoleCreationPassword(const std::string& statement) {
  std::istringstream in(statement);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  auto it = std::find(words.begin(), words.end(), "PASSWORD");
  if (it == words.end()) return statement;
  std::string out;
  size_t i = 0;
  for (; i < words.size(); ++i) {
    out += (out.empty() ? "" : " ") + words[i];
    if (words.begin() + static_cast<long>(i) == it) break;
  }
  // The literal: from its opening quote to the quote that closes it, blanks
  // and doubled quotes inside included.
  size_t j = i + 1;
  if (j < words.size()) {
    std::string literal;
    for (; j < words.size(); ++j) {
      literal += (literal.empty() ? "" : " ") + words[j];
      // The opening quote, or E and its quote, is kept out of the count, or a literal would look
      // closed at its first character. The body of 'secret' ends in one quote and is closed; that
      // of 'x'' ends in two, an escaped quote, and goes on; that of 'a ''b''' ends in three and is
      // closed.
      size_t from = literal.starts_with("E'") ? 2 : 1;
      std::string_view body = std::string_view(literal).substr(std::min(from, literal.size()));
      // Closed when it ends in a quote that is not half of a doubled one.
      size_t quotes = 0;
      for (auto k = body.size(); k > 0 && body[k - 1] == '\''; --k) ++quotes;
      if (quotes % 2 == 1) break;
    }
    out += " *********";
    // Steps past the word that closed the literal. If no word closed it, j is already at the end
    // and the rest of the statement stays hidden.
    ++j;
  }
  for (; j < words.size(); ++j) out += " " + words[j];
  return out;
}

// Runs the statements in order on one replication group after another, each group over its own
// connection. onFailure decides about a failed statement: true goes on with the next one, false
// ends the whole run with that error. Nothing here undoes what earlier statements or groups have
// already done.
core::Error Loader::execEverywhere(const core::Context& ctx, const ClusterData& data, const RepGroups& rgs,
                                   const std::vector<std::string>& statements,
                                   const std::function<bool(const std::string&, const core::Error&)>& onFailure) {
  if (statements.empty()) return {};
  for (const auto& [id, rg] : rgs) {
    auto conn = makeConnect(ctx, data, rg);
    // A group that cannot be reached ends the run without asking onFailure, so the skip options of
    // the callers do not cover it.
    if (!conn) return conn.error();
    // Lives for one pass of the loop, so a group's connection is closed before the next one is
    // opened, and also when a failed statement returns early.
    struct Closer {
      pg::connect::ConnectPtr c;
      const core::Context& ctx;
      ~Closer() { c->Close(ctx); }
    } closer{*conn, ctx};
    for (const auto& sql : statements) {
      log->Debugf("SQL: {}", HideRoleCreationPassword(sql));
      if (auto err = (*conn)->Exec(ctx, sql); err && !onFailure(sql, err)) return err;
    }
  }
  return {};
}

// Each step runs only when its option is set, and a failing step keeps the later ones from
// running. Roles come first because OWNER TO and GRANT fail for a role that does not exist.
core::Error Loader::copyRights(const core::Context& ctx, pg::connect::Connect& master, const ClusterData& data,
                               const RepGroups& rgs, const std::vector<TableLoad>& all) {
  if (checkOption("create_role")) {
    if (auto err = createRoles(ctx, data, rgs)) return err;
  }
  if (checkOption("copy_ownership")) {
    if (auto err = copyOwnership(ctx, master, all)) return err;
  }
  if (checkOption("copy_grants")) {
    if (auto err = copyGrants(ctx, master, data, rgs, all)) return err;
  }
  return {};
}

// Builds one CREATE ROLE for each role listed in the migration file: the attributes come from the
// source's pg_authid, the password from the file. One failed lookup fails the whole list, so
// createRoles then creates no role at all.
core::Result<std::vector<std::string>> Loader::getCreateRoles(const core::Context& ctx) {
  std::vector<std::string> out;
  for (const auto& role : spec.Migrate.Roles) {
    // Filled by position: the order of the SELECT columns, of these flags and of kWords below must
    // stay the same, or a role would get another attribute's value. A null counts as false.
    std::optional<bool> flags[7];
    auto err = srcConn
                   ->QueryRow(ctx,
                              "SELECT rolsuper, rolinherit, rolcreaterole, rolcreatedb, rolcanlogin, rolreplication, "
                              "rolbypassrls FROM pg_catalog.pg_authid WHERE rolname = $1",
                              {role.Name})
                   .Scan(flags[0], flags[1], flags[2], flags[3], flags[4], flags[5], flags[6]);
    if (err) {
      log->Errorf("failed to get roleInfo for role {}: {}", role.Name, err);
      return core::Fail(err);
    }
    static constexpr const char* kWords[] = {"SUPERUSER", "INHERIT", "CREATEROLE", "CREATEDB",
                                             "LOGIN",     "REPLICATION", "BYPASSRLS"};
    std::string sql = "CREATE ROLE " + QuoteIdentifier(role.Name) + " WITH";
    // Each attribute is written out either way, so server defaults play no part: a true
    // rolcanlogin gives " LOGIN", a false one " NOLOGIN".
    for (int i = 0; i < 7; ++i) sql += std::string(" ") + (flags[i].value_or(false) ? "" : "NO") + kWords[i];
    if (!role.Password.empty()) {
      // The server is sent only the verifier, never the password itself.
      auto verifier = pg::connect::ScramVerifier(role.Password);
      if (!verifier) {
        log->Errorf("failed to get roleInfo for role {}: {}", role.Name, verifier.error());
        return core::Fail(verifier.error());
      }
      sql += " PASSWORD " + pg::QL(*verifier);
    }
    // The role global must already exist on each group where this runs; PostgreSQL refuses the
    // statement otherwise.
    sql += " IN ROLE global";
    out.push_back(std::move(sql));
  }
  return out;
}

// The statements are complete before the first group is touched. CREATE ROLE fails for a role that
// already exists, so a repeated run needs skip_create_role_error to get past the roles made
// before.
core::Error Loader::createRoles(const core::Context& ctx, const ClusterData& data, const RepGroups& rgs) {
  log->Info("create roles");
  auto stmts = getCreateRoles(ctx);
  if (!stmts) return stmts.error();
  return execEverywhere(ctx, data, rgs, *stmts, [&](const std::string&, const core::Error& err) {
    log->Errorf("create role error: {}", err);
    return checkOption("skip_create_role_error");
  });
}

// Asks the source for each table's owner and writes the matching ALTER TABLE for the destination.
// The object looked up has the source's name, while the statement uses t.Name. A failed lookup
// ends the list, and copyOwnership then changes nothing, whatever skip_copy_ownership_error says.
core::Result<std::vector<std::string>> Loader::getChangeOwnership(const core::Context& ctx,
                                                                  const std::vector<TableLoad>& all) {
  std::vector<std::string> out;
  for (const auto& t : all) {
    std::string sql;
    // The catalog depends on what the table is made from. A function is found through its
    // signature, which is why SourceObjectOf keeps the argument list; its owner becomes the owner
    // of the table.
    if (t.SourceType == kSourceFunction) {
      sql = "SELECT a.rolname FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_authid a ON a.oid = p.proowner WHERE "
            "p.oid = pg_catalog.regprocedurein($1::text::cstring)";
    } else if (t.SourceType == kSourceView) {
      sql = "SELECT viewowner FROM pg_catalog.pg_views WHERE " + fmt::format(kSameRelation, "schemaname", "viewname");
    } else {
      sql = "SELECT tableowner FROM pg_catalog.pg_tables WHERE " +
            fmt::format(kSameRelation, "schemaname", "tablename");
    }
    auto object = SourceObjectOf(t);
    std::string owner;
    if (auto err = srcConn->QueryRow(ctx, sql, {object}).Scan(owner))
      return core::Fail(logged(core::Errorw(err, "failed to get owner for table {}: {}", object, err)));
    out.push_back(fmt::format("ALTER TABLE {} OWNER TO {}", t.Name, QuoteIdentifier(owner)));
  }
  return out;
}

core::Error Loader::copyOwnership(const core::Context& ctx, pg::connect::Connect& master,
                                  const std::vector<TableLoad>& all) {
  log->Info("copy ownership");
  auto stmts = getChangeOwnership(ctx, all);
  if (!stmts) return stmts.error();
  for (const auto& sql : *stmts) {
    if (auto err = execLogged(ctx, master, sql)) {
      log->Errorf("change ownership {} error: {}", sql, err);
      if (!checkOption("skip_copy_ownership_error")) return err;
    }
  }
  return {};
}

// A row holds one grantee's privileges that share the same grant option, so a grantee may get two
// statements. With INSERT and UPDATE plain and SELECT grantable, the result is GRANT INSERT,UPDATE
// and then GRANT SELECT with WITH GRANT OPTION.
core::Result<std::vector<std::string>> Loader::getGrants(const core::Context& ctx, const std::vector<TableLoad>& all) {
  std::vector<std::string> out;
  const std::string sql = "SELECT grantee::text, array_agg(privilege_type::text ORDER BY privilege_type) AS "
                          "privileges, is_grantable::text FROM information_schema.table_privileges WHERE " +
                          fmt::format(kSameRelation, "table_schema", "table_name") +
                          " GROUP BY grantee, is_grantable ORDER BY grantee, is_grantable";
  for (const auto& t : all) {
    if (t.SourceType == kSourceFunction) continue;
    auto object = SourceObjectOf(t);
    auto rows = srcConn->Query(ctx, sql, {object});
    core::Error err = rows ? core::Error() : rows.error();
    if (rows) {
      while (!err && (*rows)->Next()) {
        std::string grantee, grantable;
        std::vector<std::string> privileges, known;
        err = (*rows)->Scan(grantee, privileges, grantable);
        for (const auto& p : privileges) {
          if (kPrivileges.contains(p)) known.push_back(p);
        }
        // A failed Scan leaves through the loop's own test of err. A row with no known privilege
        // is dropped, since a GRANT with an empty list is a syntax error.
        if (err || known.empty()) continue;
        std::string list;
        for (const auto& p : known) list += (list.empty() ? "" : ",") + p;
        out.push_back(fmt::format("GRANT {} ON {} TO {}{}", list, t.Name, Grantee(grantee),
                                  grantable == "YES" ? " WITH GRANT OPTION" : ""));
      }
      // Next returns false at the end of the rows and also on a broken read; Err tells the two
      // apart. It is asked only when Scan did not fail, so the first error is the one reported.
      if (!err) err = (*rows)->Err();
      (*rows)->Close();
    }
    if (err) return core::Fail(logged(core::Errorw(err, "failed to get grants for table {}: {}", object, err)));
  }
  return out;
}

core::Result<std::vector<std::string>> Loader::getColumnGrants(const core::Context& ctx,
                                                               const std::vector<TableLoad>& all) {
  std::vector<std::string> out;
  // The view lists a privilege held on the whole table for each column
  // too; those are left to the table grants.
  const std::string sql = "SELECT cp.grantee::text, cp.privilege_type::text, cp.column_name::text, "
                          "cp.is_grantable::text FROM information_schema.column_privileges cp WHERE " +
                          fmt::format(kSameRelation, "cp.table_schema", "cp.table_name") +
                          " AND NOT EXISTS (SELECT 1 FROM information_schema.table_privileges tp WHERE "
                          "tp.table_schema = cp.table_schema AND tp.table_name = cp.table_name AND tp.grantee = "
                          "cp.grantee AND tp.privilege_type = cp.privilege_type) "
                          "ORDER BY cp.grantee, cp.column_name, cp.privilege_type";
  for (const auto& t : all) {
    if (t.SourceType == kSourceFunction) continue;
    auto object = SourceObjectOf(t);
    auto rows = srcConn->Query(ctx, sql, {object});
    core::Error err = rows ? core::Error() : rows.error();
    if (rows) {
      while (!err && (*rows)->Next()) {
        std::string grantee, privilege, column, grantable;
        err = (*rows)->Scan(grantee, privilege, column, grantable);
        if (err || !kPrivileges.contains(privilege)) continue;
        out.push_back(fmt::format("GRANT {} ({}) ON {} TO {}{}", privilege, QuoteIdentifier(column), t.Name,
                                  Grantee(grantee), grantable == "YES" ? " WITH GRANT OPTION" : ""));
      }
      if (!err) err = (*rows)->Err();
      (*rows)->Close();
    }
    if (err) return core::Fail(logged(core::Errorw(err, "failed to get grants for table {}: {}", object, err)));
  }
  return out;
}

// Reads the roles that the listed roles belong to. The granted role itself need not be listed in
// the migration file, but its GRANT fails on a group where it does not exist. Members with the
// same admin option share one statement, such as GRANT staff TO a,b.
core::Result<std::vector<std::string>> Loader::getMembers(const core::Context& ctx) {
  std::vector<std::string> out;
  if (spec.Migrate.Roles.empty()) return out;
  std::vector<std::string> names;
  for (const auto& r : spec.Migrate.Roles) names.push_back(r.Name);
  auto rows = srcConn->Query(ctx,
                             "SELECT r.rolname::text, array_agg(m.rolname::text ORDER BY m.rolname), am.admin_option "
                             "FROM pg_catalog.pg_auth_members am JOIN pg_catalog.pg_roles r ON r.oid = am.roleid "
                             "JOIN pg_catalog.pg_roles m ON m.oid = am.member WHERE m.rolname = ANY($1::text[]) "
                             "AND r.rolname NOT LIKE 'pg_%' AND m.rolname NOT LIKE 'pg_%' "
                             "GROUP BY r.rolname, am.admin_option ORDER BY 1, 3",
                             {pg::connect::Arg(names)});
  core::Error err = rows ? core::Error() : rows.error();
  if (rows) {
    while (!err && (*rows)->Next()) {
      std::string role;
      std::vector<std::string> members;
      bool admin = false;
      err = (*rows)->Scan(role, members, admin);
      if (err) break;
      std::string list;
      for (const auto& m : members) list += (list.empty() ? "" : ",") + QuoteIdentifier(m);
      out.push_back(fmt::format("GRANT {} TO {}{}", QuoteIdentifier(role), list, admin ? " WITH ADMIN OPTION" : ""));
    }
    if (!err) err = (*rows)->Err();
    (*rows)->Close();
  }
  if (err) {
    log->Errorf("failed to get roles membership data: {}", err);
    return core::Fail(err);
  }
  return out;
}

// All three lists are read from the source before the first statement runs, so a failed read
// leaves the destination's grants as they were. Table and column grants then go to the master
// group, memberships to every group; skip_copy_grants_error covers failed statements of both
// kinds, but not failed reads.
core::Error Loader::copyGrants(const core::Context& ctx, pg::connect::Connect& master, const ClusterData& data,
                               const RepGroups& rgs, const std::vector<TableLoad>& all) {
  log->Info("copy grants");
  auto grants = getGrants(ctx, all);
  if (!grants) return grants.error();
  auto columns = getColumnGrants(ctx, all);
  if (!columns) return columns.error();
  auto members = getMembers(ctx);
  if (!members) return members.error();
  const bool skip = checkOption("skip_copy_grants_error");
  grants->insert(grants->end(), columns->begin(), columns->end());
  for (const auto& sql : *grants) {
    if (auto err = execLogged(ctx, master, sql)) {
      log->Errorf("grant {} error: {}", sql, err);
      if (!skip) return err;
    }
  }
  return execEverywhere(ctx, data, rgs, *members, [&](const std::string& sql, const core::Error& err) {
    log->Errorf("grant {} error: {}", sql, err);
    return skip;
  });
}

}  // namespace vvz::loader::schema
