// The one-time set-up of a new leader's database: the sharding extension,
// the security-definer function, the cluster's roles with the
// administrators' grants, and velha's pre-promote callbacks.

#include <array>
#include <span>

#include "internal/pg/quote.h"
#include "internal/keeper/pgmanager/manager.h"
#include "internal/tracing/span.h"

namespace vvz::keeper::pgmanager {
namespace {

// Statements that carry a password must not reach the server's log: the
// session's statement logging is switched off before they run (the
// connection is a superuser's, who may).
constexpr const char* kQuietSession =
    "SET log_statement = 'none'; SET log_min_duration_statement = -1; "
    "SET log_min_error_statement = 'panic'; SET log_parameter_max_length = 0";

// A role name always in double quotes, double quotes inside doubled.
std::string QuotedName(std::string_view name) {
  // The name Ad Min"x comes out as "Ad Min""x": the blank and the capitals survive because the
  // quotes are always there, and the doubled quote cannot end the identifier early.
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// A user whose role carries no password: trusted, without one, or with a
// certificate (which wins over a password).
bool Passwordless(const User& u) {
  // One of the three is enough. A user with both a password and a certificate counts as
  // passwordless, so SetupRoles makes the role without a password clause and the configured
  // password is not set on it.
  return u.AuthMethod == entities::cluster::AuthMethodTrust || u.Password.empty() || !u.SSLCert.empty();
}

// A superuser passes every privilege check already, so a user in both groups gets no grants and no
// row in korvane.users.
bool IsAdministrator(const User& u) { return u.IsAdmin() && !u.IsSU(); }

// The attributes of a role this set-up creates or alters: replication only
// for the replication users.
std::string RoleAttributes(const User& u) { return u.IsRepl() ? "with login replication" : "with login"; }

// Each entry holds one "{}" for the quoted role name, and grantAccess runs them in this order in
// one transaction: an object missing from the database fails the whole list. The size must follow
// the entries, since a number too large leaves null pointers at the end that the loop would
// format. pg_checkpoint and pg_backup_start need PostgreSQL 15 or later.
constexpr std::array<const char*, 37> kGrants = {
    "GRANT ALL PRIVILEGES ON DATABASE postgres TO {}",
    "GRANT ALL PRIVILEGES ON SCHEMA public TO {}",
    "GRANT pg_read_all_settings TO {} WITH ADMIN OPTION",
    "GRANT pg_read_all_stats TO {} WITH ADMIN OPTION",
    "GRANT pg_stat_scan_tables TO {} WITH ADMIN OPTION",
    "GRANT pg_monitor TO {} WITH ADMIN OPTION",
    "GRANT pg_signal_backend TO {} WITH ADMIN OPTION",
    "GRANT EXECUTE ON FUNCTION pg_reload_conf TO {}",
    "GRANT EXECUTE ON FUNCTION pg_rotate_logfile TO {}",
    "GRANT EXECUTE ON FUNCTION pg_create_restore_point TO {}",
    "GRANT EXECUTE ON FUNCTION pg_backup_start(text, boolean) TO {}",
    "GRANT EXECUTE ON FUNCTION pg_backup_stop(boolean) TO {}",
    "GRANT USAGE ON FOREIGN DATA WRAPPER postgres_fdw TO {}",
    "GRANT EXECUTE ON FUNCTION korvane.attach_node_to_cluster(text,text[],text) TO {}",
    "GRANT EXECUTE ON FUNCTION korvane.dictionary_check() TO {}",
    "GRANT EXECUTE ON FUNCTION pg_switch_wal TO {}",
    "GRANT EXECUTE ON FUNCTION pg_promote TO {}",
    "GRANT EXECUTE ON FUNCTION pg_wal_replay_pause TO {}",
    "GRANT EXECUTE ON FUNCTION pg_wal_replay_resume TO {}",
    "GRANT INSERT,SELECT,UPDATE,DELETE ON korvane.repgroups TO {}",
    "GRANT INSERT,SELECT,UPDATE,DELETE,REFERENCES ON korvane.users TO {}",
    "GRANT INSERT,SELECT,UPDATE,DELETE,REFERENCES ON korvane.global_tables TO {}",
    "GRANT INSERT,SELECT,UPDATE,DELETE,REFERENCES ON korvane.sharded_tables TO {}",
    "GRANT INSERT,SELECT,UPDATE,DELETE,REFERENCES ON korvane.parts TO {}",
    "GRANT INSERT,SELECT,UPDATE,DELETE,REFERENCES ON korvane.sequence TO {}",
    "GRANT INSERT,SELECT,UPDATE,DELETE,REFERENCES ON korvane.subparts TO {}",
    "GRANT INSERT,SELECT,UPDATE,DELETE,REFERENCES ON korvane.tablespaces TO {}",
    "GRANT SELECT ON pg_profile TO {}",
    "GRANT SELECT ON pg_authid TO {}",
    "GRANT SELECT ON pg_role_password TO {}",
    "GRANT SELECT ON pg_file_settings TO {}",
    "GRANT SELECT ON pg_settings TO {}",
    "GRANT EXECUTE ON FUNCTION pg_catalog.pg_show_all_file_settings() TO {}",
    "GRANT pg_checkpoint TO {}",
    "GRANT INSERT,SELECT,UPDATE,DELETE,REFERENCES ON pg_user_mappings TO {}",
    "GRANT INSERT,SELECT,UPDATE,DELETE,REFERENCES ON pg_user_mapping TO {}",
    "GRANT EXECUTE ON FUNCTION security_exec(text) TO {}",
};

// The sharding extension's functions that run with its owner's rights and
// that the sessions of other groups call here as an administrator: nobody
// else may run them.
constexpr std::array<const char*, 5> kDefinerGrants = {
    "GRANT EXECUTE ON FUNCTION korvane_internal.define_group(integer, text[], text[]) TO {}",
    "GRANT EXECUTE ON FUNCTION korvane_internal.check_layout(text, text) TO {}",
    "GRANT EXECUTE ON FUNCTION korvane_internal.dictionary_state() TO {}",
    "GRANT EXECUTE ON FUNCTION korvane_internal.sharded_keys_state() TO {}",
    "GRANT EXECUTE ON FUNCTION korvane_internal.states_everywhere(text, text) TO {}",
};

// One role statement on a connection of its own, with statement logging
// off for the session.
core::Error RoleStatement(const core::Context& ctx, const ConnParams& params, pg::connect::Connector& connector,
                          const std::string& role, const std::string& sql) {
  // Each statement commits by itself when it succeeds, so a later failure in SetupRoles does not
  // undo it.
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  // The span gets the role's name but not the statement, whose text may hold the password.
  span->AddAttrs({{"username", role}});
  auto conn = connector.Connect(sctx, params.ConnString());
  if (!conn) return span->SetError(conn.error());
  // Must come first on this connection, as the settings last for the session. If it fails, the
  // role statement is not sent at all.
  auto err = (*conn)->Exec(sctx, kQuietSession);
  if (!err) err = (*conn)->Exec(sctx, sql);
  (void)(*conn)->Close(sctx);
  return span->SetError(err);
}

// Changes the password alone and leaves the role's attributes as they are. The password is spliced
// in as a quoted literal because PostgreSQL takes no bind parameters in role statements.
core::Error setPassword(const core::Context& ctx, const ConnParams& params, pg::connect::Connector& connector,
                        const std::string& role, const std::string& password) {
  return RoleStatement(ctx, params, connector, role,
                       "alter role " + QuotedName(role) + " with password " + pg::QL(password) + ";");
}

// CREATE ROLE has no "if not exists" form: a name already taken is an error, which ends
// SetupRoles.
core::Error createRole(const core::Context& ctx, const ConnParams& params, pg::connect::Connector& connector,
                       const User& u) {
  return RoleStatement(ctx, params, connector, u.Name,
                       "create role " + QuotedName(u.Name) + " " + RoleAttributes(u) + " encrypted password " +
                           pg::QL(u.Password) + ";");
}

// For a role that exists already: attributes and password change in one statement, so neither is
// set without the other. Attributes it does not name, such as superuser, stay.
core::Error alterRole(const core::Context& ctx, const ConnParams& params, pg::connect::Connector& connector,
                      const User& u) {
  return RoleStatement(ctx, params, connector, u.Name,
                       "alter role " + QuotedName(u.Name) + " " + RoleAttributes(u) + " encrypted password " +
                           pg::QL(u.Password) + ";");
}

// Without a password clause the role's stored password is null, so password authentication cannot
// succeed for it.
core::Error createPasswordlessRole(const core::Context& ctx, const ConnParams& params,
                                   pg::connect::Connector& connector, const User& u) {
  return RoleStatement(ctx, params, connector, u.Name, "create role " + QuotedName(u.Name) + " " + RoleAttributes(u) + ";");
}

// Sets the attributes only; a password the role already has is not cleared.
core::Error alterPasswordlessRole(const core::Context& ctx, const ConnParams& params,
                                  pg::connect::Connector& connector, const User& u) {
  return RoleStatement(ctx, params, connector, u.Name, "alter role " + QuotedName(u.Name) + " " + RoleAttributes(u) + ";");
}

// "security definer" runs the body with the rights of the function's owner, here the superuser
// that creates it. pg_temp is named last because PostgreSQL otherwise searches it first for
// tables, ahead of pg_catalog. Since public is not on the path, statements passed in must name
// their schemas.
constexpr const char* kSecurityExecDefinition =
    "create or replace function security_exec(sql text) returns void as\n"
    "$$\n"
    "begin\n"
    "  execute sql;\n"
    "end\n"
    "$$ language plpgsql security definer set search_path = pg_catalog, pg_temp;";
// PostgreSQL gives EXECUTE on a new function to everybody by default, hence this revoke. It takes
// nothing from roles that were granted EXECUTE by name.
constexpr const char* kSecurityExecRevoke = "REVOKE ALL ON FUNCTION security_exec(text) FROM public";

// Rolls an open transaction back on every way out; after a commit the
// rollback does nothing.
class TxGuard {
 public:
  // Keeps references only: the context, transaction and logger must outlive the guard. Declare it
  // after the connection's closer, so that the rollback runs while the connection is still open.
  TxGuard(const core::Context& ctx, pg::connect::Tx& tx, logger::Logger& log) : ctx_(ctx), tx_(tx), log_(log) {}
  ~TxGuard() {
    // A destructor has no way to return the error, so it is logged and the caller sees the error
    // that ended the work.
    if (auto err = tx_.Rollback(ctx_)) log_.Errorw("failed to rollback transaction", "error", err);
  }

 private:
  const core::Context& ctx_;
  pg::connect::Tx& tx_;
  logger::Logger& log_;
};

}  // namespace

// Has to run before SetupRoles handles an administrator, since the grants and the users row refer
// to objects in the korvane schemas.
core::Error Manager::CreateExtensionKorvane(const core::Context& ctx, const std::string& connstr) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  auto conn = connector_->Connect(sctx, connstr);
  if (!conn) {
    log_->Errorw("unable to connect", "error", conn.error());
    return span->SetError(conn.error());
  }
  // "cascade" also installs the extensions this one depends on. There is no "if not exists", so a
  // second call returns the server's error.
  auto err = (*conn)->Exec(sctx, "create extension korvane cascade");
  (void)(*conn)->Close(sctx);
  if (err) {
    log_->Errorw("unable to create extension korvane", "error", err);
    return span->SetError(err);
  }
  return {};
}

// Has to run before SetupRoles handles an administrator, because grantAccess revokes and grants on
// this function. It may be repeated: the definition replaces the old one.
core::Error Manager::CreateSecurityDefiner(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  auto conn = connect(sctx, connectInfo_->GetLocalSUConnParams());
  if (!conn) return span->SetError(conn.error());
  // Locals are destroyed in reverse order, so on each return below the guard rolls back first and
  // the connection closes after it.
  struct Closer {
    const core::Context& ctx;
    pg::connect::Connect& c;
    ~Closer() { (void)c.Close(ctx); }
  } closer{sctx, **conn};
  // The function runs whatever it is given as the superuser: it never
  // exists, not even for a moment, with EXECUTE for everybody or with a
  // search path its callers choose. The administrators get EXECUTE with
  // their grants.
  auto tx = (*conn)->Begin(sctx);
  if (!tx) return span->SetError(tx.error());
  TxGuard guard(sctx, **tx, *log_);
  for (const char* statement : {kSecurityExecDefinition, kSecurityExecRevoke}) {
    if (auto err = (*tx)->Exec(sctx, statement)) return span->SetError(err);
  }
  return span->SetError((*tx)->Commit(sctx));
}

namespace {

// Grants and the users row go in together or not at all. The role itself was made earlier on
// another connection, so it remains when this fails.
core::Error grantAccess(const core::Context& ctx, const ConnParams& params, pg::connect::Connector& connector,
                        const User& u, logger::Logger& log) {
  auto conn = connector.Connect(ctx, params.ConnString());
  if (!conn) {
    log.Errorw("unexpected error during database connection process", "error", conn.error());
    return conn.error();
  }
  struct Closer {
    const core::Context& ctx;
    pg::connect::Connect& c;
    ~Closer() { (void)c.Close(ctx); }
  } closer{ctx, **conn};
  // The row below carries the password as a parameter.
  if (auto err = (*conn)->Exec(ctx, kQuietSession)) {
    log.Errorw("unexpected error while executing query", "query", "SET log_statement", "error", err);
    return err;
  }
  auto tx = (*conn)->Begin(ctx);
  if (!tx) {
    log.Errorw("failed to begin transaction", "error", tx.error());
    return tx.error();
  }
  TxGuard guard(ctx, **tx, log);
  // Logs the statement's full text on failure, so nothing that carries a password may go through
  // it. The INSERT below is therefore executed directly and logged without its values.
  auto run = [&](const std::string& sql) -> core::Error {
    if (auto err = (*tx)->Exec(ctx, sql)) {
      log.Errorw("unexpected error while executing query", "query", sql, "error", err);
      return err;
    }
    return {};
  };
  // Repeated for each administrator, so that everybody's EXECUTE is gone by the time this
  // transaction commits. Administrators granted earlier keep theirs.
  if (auto err = run(kSecurityExecRevoke)) return err;
  const std::string name = pg::QI(u.Name);
  // The arrays differ in size and so in type; spans let one loop take both, 37 + 5 = 42 statements
  // for an administrator.
  for (const auto& list : {std::span<const char* const>(kGrants), std::span<const char* const>(kDefinerGrants)}) {
    for (const char* grant : list) {
      // The format string is not a compile-time constant here, hence fmt::runtime. A literal brace
      // in a grant would have to be doubled.
      if (auto err = run(fmt::format(fmt::runtime(grant), name))) return err;
    }
  }
  if (auto err = (*tx)->Exec(ctx, "INSERT INTO korvane.users(usename,system,passwd) VALUES ($1,$2,$3)",
                             {u.Name, true, u.Password})) {
    log.Errorw("unable to execute INSERT into korvane.users", "error", err);
    return err;
  }
  if (auto err = (*tx)->Commit(ctx)) {
    log.Errorw("failed to commit transaction", "error", err);
    return err;
  }
  return {};
}

}  // namespace

// Works through the users in list order and stops at the first error. With app, boss, late and a
// failing grant for the administrator boss, app and boss exist afterwards, boss has no grants, and
// late is not created.
core::Error Manager::SetupRoles(const core::Context& ctx) {
  log_->Info("setup roles");
  // One deadline covers the whole list, not each user, and an administrator takes two connections
  // out of it.
  auto [dctx, cancel] = core::WithTimeout(ctx, requestTimeout_);
  struct Cancel {
    core::CancelFunc f;
    ~Cancel() { f(); }
  } cancel_at_end{cancel};
  const ConnParams params = connectInfo_->GetLocalSUConnParams();
  for (const auto& u : users_) {
    // Tested first because this user can be in the replication group too, and would otherwise be
    // created below.
    if (u.IsVelha()) continue;
    // Must precede the plain superuser case, which sets just the password and would leave out the
    // replication attribute.
    if (u.IsSU() && u.IsRepl()) {
      log_->Info("adding replication role to superuser");
      auto err = Passwordless(u) ? alterPasswordlessRole(dctx, params, *connector_, u)
                                 : alterRole(dctx, params, *connector_, u);
      if (err) return core::Errorw(err, "error adding replication role to superuser: {}", err);
      continue;
    }
    if (u.IsSU()) {
      // Without a password there is nothing to change: the superuser's role exists already, being
      // the one these connections use.
      if (!Passwordless(u)) {
        if (auto err = setPassword(dctx, params, *connector_, u.Name, u.Password)) {
          return core::Errorw(err, "error set password to superuser: {}", err);
        }
      }
      log_->Info("superuser password set");
      continue;
    }
    log_->Infow("creating replication role", "role", u.Name);
    if (Passwordless(u)) {
      if (auto err = createPasswordlessRole(dctx, params, *connector_, u)) {
        return core::Errorw(err, "error creating replication role: {}", err);
      }
    } else if (auto err = createRole(dctx, params, *connector_, u)) {
      return core::Errorw(err, "error creating role: {}", err);
    }
    log_->Infow("role created", "role", u.Name);
    // The role statement has committed by now, which the grants need, as they run on a separate
    // connection that could not see an uncommitted role.
    if (IsAdministrator(u)) {
      if (auto err = grantAccess(dctx, params, *connector_, u, *log_)) {
        log_->Errorw("failed to grant access", "role", u.Name, "error", err);
        return err;
      }
    }
  }
  return {};
}

core::Error Manager::RegisterPrePromoteCallbacks(const core::Context& ctx) {
  log_->Debug("register Velha callbacks");
  auto conn = connect(ctx, connectInfo_->GetLocalVelhaSuConnParams());
  if (!conn) {
    log_->Errorw("unexpected error during database connection process", "error", conn.error());
    return conn.error();
  }
  struct Closer {
    const core::Context& ctx;
    pg::connect::Connect& c;
    ~Closer() { (void)c.Close(ctx); }
  } closer{ctx, **conn};
  // Looked up before the transaction begins; the name becomes the callbacks' executor below.
  auto su = entities::cluster::GetUserByGroup(users_, entities::cluster::UserGroupSU);
  if (!su) {
    log_->Errorw("get su user from cluster data", "error", su.error());
    return su.error();
  }
  auto tx = (*conn)->Begin(ctx);
  if (!tx) {
    log_->Errorw("failed to begin transaction", "error", tx.error());
    return tx.error();
  }
  TxGuard guard(ctx, **tx, *log_);
  // Both events are registered in one transaction, so a failure on the second also drops the
  // first.
  for (const char* event : {"CANDIDATE_TO_LEADER", "OFFERED_TO_LEADER"}) {
    if (auto err = (*tx)->Exec(ctx, "SELECT velha.register_callback(event => $1, func => $2, db => $3, executor => $4)",
                               {event, "korvane.set_pre_promote_mode", "postgres", su->Name})) {
      log_->Errorw("register pre-promote hook", "error", err);
      return err;
    }
  }
  if (auto err = (*tx)->Commit(ctx)) {
    log_->Errorw("failed to commit transaction", "error", err);
    return err;
  }
  return {};
}

}  // namespace vvz::keeper::pgmanager
