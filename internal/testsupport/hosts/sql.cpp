/*
 * Opens a fresh session for each query or statement, through the relay that Hosts::Port keeps for
 * the host, and closes it again, so no session state carries over between calls. Failures come
 * back as errors, which Text turns into strings for messages.
 */
#include "internal/testsupport/hosts/sql.h"

#include <fmt/format.h>

#include "internal/pg/connect/conn.h"

namespace vvz::testsupport::hosts {

std::string Sql::ConnString(int host, const std::string& db, bool repl) {
  return fmt::format("host=127.0.0.1 port={} dbname={} user={} password={} connect_timeout=3 sslmode=disable",
                     hosts_.Port(host, pg_port_), db, repl ? "repluser" : "postgres",
                     repl ? repl_password_ : su_password_);
}

core::Result<std::string> Sql::Value(int host, const std::string& sql, const std::string& db, bool repl) {
  // The ten seconds cover connecting and the query together. Close uses the same context, so
  // cancel comes after it.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), core::Second * 10);
  auto conn = pg::connect::New(ctx, ConnString(host, db, repl), log_);
  if (!conn) {
    cancel();
    return core::Fail(conn.error());
  }
  std::string out;
  auto err = (*conn)->QueryRow(ctx, sql).Scan(out);
  (void)(*conn)->Close(ctx);
  cancel();
  if (err) return core::Fail(err);
  return out;
}

core::Error Sql::Exec(int host, const std::string& sql) {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), core::Second * 10);
  auto conn = pg::connect::New(ctx, ConnString(host, "postgres", false), log_);
  if (!conn) {
    cancel();
    return conn.error();
  }
  auto err = (*conn)->Exec(ctx, sql);
  (void)(*conn)->Close(ctx);
  cancel();
  return err;
}

bool Sql::Writable(int host, std::string& why) {
  // The cast to text makes the answer "true" or "false". An error becomes "error: ..." in why,
  // which counts as not writable.
  why =
      Text(Value(host, "SELECT (NOT pg_is_in_recovery() AND current_setting('transaction_read_only') = 'off')::text"));
  return why == "true";
}

std::string Text(const core::Result<std::string>& r) { return r ? *r : "error: " + r.error().Text(); }

}  // namespace vvz::testsupport::hosts
