// What the instance manager asks of and sets in the high-availability
// extension: one statement per operation, on the kept session with the
// local server or on a short connection to another member.

#include "internal/keeper/pgmanager/manager.h"
#include "internal/tracing/span.h"

namespace vvz::keeper::pgmanager {
namespace {

// The column order is the order of the Scan in GetVelhaFollowersStatuses; change both together.
// There is no trailing space, so an appended clause brings its own.
constexpr const char* kStatusColumns = "SELECT id, leader_id, term, online, state, last_known_state from velha.status_v";

// Runs a statement that answers one boolean.
core::Result<bool> QueryBool(const core::Context& ctx, pg::connect::Connect& conn, std::string_view sql,
                             const pg::connect::Args& args) {
  bool ok = false;
  // A false answer is a value, not an error: RemoveNode turns it into an error, while CheckKorvane
  // returns it as it is.
  if (auto err = conn.QueryRow(ctx, sql, args).Scan(ok)) return core::Fail(err);
  return ok;
}

}  // namespace

// Runs fn on a session from the pool. A kept session may have died since its last use, for example
// in a server restart, so a failure on one earns a single second try. The kind of error is not
// looked at, so fn can run twice in full: it must reset what it collects, and its statement must
// bear repeating.
core::Error Manager::onLocalVelha(const core::Context& ctx,
                                  const std::function<core::Error(pg::connect::Connect&)>& fn) {
  const std::string connstr = connectInfo_->GetLocalVelhaConnParams().ConnString();
  for (bool retried = false;; retried = true) {
    // Read before Connect, which may take the idle session and so change the count.
    const bool kept = velhaSessions_->IdleCount(connstr) > 0;
    auto conn = velhaSessions_->Connect(ctx, connstr);
    if (!conn) return conn.error();
    auto err = fn(**conn);
    if (!err) {
      (*conn)->Release();
      return {};
    }
    (void)(*conn)->Close(ctx);
    // An error stands if the session was new, if this was already the second pass, or if the
    // context is over and another try could not succeed.
    if (!kept || retried || ctx.Err()) return err;
  }
}

core::Result<std::vector<InstantStatus>> Manager::GetVelhaFollowersStatuses(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  std::vector<InstantStatus> out;
  auto err = onLocalVelha(sctx, [&](pg::connect::Connect& conn) -> core::Error {
    // On a second try the rows gathered before the failure would otherwise appear twice.
    out.clear();
    // A leader's row has its own id as leader_id and drops out: of the (id, leader_id) rows (1,1),
    // (2,1), (3,1), nodes 2 and 3 remain. A row whose leader_id is null drops out too, as the
    // comparison is then null.
    auto rows = conn.Query(sctx, std::string(kStatusColumns) + " where id!=leader_id");
    if (!rows) return rows.error();
    core::Error err;
    while ((*rows)->Next()) {
      InstantStatus st;
      std::string state;
      if ((err = (*rows)->Scan(st.ID, st.LeaderID, st.Term, st.Online, state, st.LastKnownState))) break;
      st.State = entities::keeper::InstantState(state);
      out.push_back(std::move(st));
    }
    // Next also returns false when the result breaks off midway; without this check a partial list
    // would pass for a complete one. A Scan error, being the earlier one, is kept.
    if (!err) err = (*rows)->Err();
    (void)(*rows)->Close();
    return err;
  });
  if (err) return core::Fail(span->SetError(err));
  return out;
}

core::Result<StatusConfig> Manager::GetVelhaStatusConfig(const core::Context& ctx, const std::string& host,
                                                         const std::string& port) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"port", port}});
  auto conn = connect(sctx, connectInfo_->GetVelhaConnParams(host, port));
  if (!conn) {
    log_->Errorw("connect to velHA db", "error", conn.error());
    return core::Fail(span->SetError(conn.error()));
  }
  StatusConfig cfg;
  // The connection is closed before the error is examined, so success and failure both release it.
  auto err = (*conn)
                 ->QueryRow(sctx, "SELECT id, term, nquorum, minnodes from velha.config()")
                 .Scan(cfg.ID, cfg.Term, cfg.NQuorum, cfg.MinNodes);
  (void)(*conn)->Close(sctx);
  if (err) return core::Fail(span->SetError(err));
  return cfg;
}

core::Result<Membership> Manager::GetVelhaMembership(const core::Context& ctx, const std::string& host,
                                                    const std::string& port, int64_t node_id) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"port", port}});
  auto conn = connect(sctx, connectInfo_->GetVelhaConnParams(host, port));
  if (!conn) return core::Fail(span->SetError(conn.error()));
  // The node's own row says whether it leads; the rows are its members.
  Membership m;
  // The cross join puts the answering node's own id beside each status row. An aggregate without
  // GROUP BY gives one row even over no input, where bool_or is null and coalesce makes it false.
  // If node 1 leads and lists 1, 2 and 3, asking about node 3 gives true, true and about node 4
  // gives true, false.
  auto err = (*conn)
                 ->QueryRow(sctx,
                            "SELECT coalesce(bool_or(s.id = c.id AND s.leader_id = s.id AND "
                            "s.state IN ('LEADER_RW', 'LEADER_RO')), false), coalesce(bool_or(s.id = $1), false) "
                            "FROM velha.status_v s CROSS JOIN velha.config() c",
                            {node_id})
                 .Scan(m.Leads, m.Member);
  (void)(*conn)->Close(sctx);
  if (err) return core::Fail(span->SetError(err));
  return m;
}

// Fails in two ways: the statement could not be run, or it ran and velha answered false. Only the
// first can cause onLocalVelha to try again, and a repeat sends the same two values.
core::Error Manager::SetNQuorumAndMinNodes(const core::Context& ctx, int64_t nquorum, int64_t minnodes) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  bool ok = false;
  auto err = onLocalVelha(sctx, [&](pg::connect::Connect& conn) {
    return conn.QueryRow(sctx, "SELECT velha.set_nquorum_and_minnodes($1, $2)", {nquorum, minnodes}).Scan(ok);
  });
  if (err) {
    log_->Errorw("velha.set_nquorum_and_minnodes", "error", err);
    return span->SetError(err);
  }
  if (!ok) {
    log_->Errorw("can't set n_quorum and min_nodes", "n_quorum", nquorum, "min_nodes", minnodes);
    return span->SetError(core::Errorf("can't set n_quorum and min_nodes to {}, {}", nquorum, minnodes));
  }
  return {};
}

core::Error Manager::SetVelhaSyncStandbysMin(const core::Context& ctx, int64_t min) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"minSyncStandBy", min}});
  bool ok = false;
  auto err = onLocalVelha(sctx, [&](pg::connect::Connect& conn) {
    return conn.QueryRow(sctx, "SELECT velha.set_sync_standbys_min($1)", {min}).Scan(ok);
  });
  if (err) {
    log_->Errorw("velha.set_sync_standbys_min", "error", err);
    return span->SetError(err);
  }
  if (!ok) {
    log_->Errorw("can't set sync_standbys_min", "value", min);
    return span->SetError(core::Errorf("can't set sync_standbys_min to {}", min));
  }
  return {};
}

// Takes no context from the caller; connecting and the statement share one requestTimeout_. The
// host and port name the member that is asked, node_id the node to be removed.
core::Error Manager::RemoveNode(const std::string& host, const std::string& port, int64_t node_id) {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), requestTimeout_);
  auto conn = connect(ctx, connectInfo_->GetVelhaConnParams(host, port));
  if (!conn) {
    cancel();
    return conn.error();
  }
  auto ok = QueryBool(ctx, **conn, "select velha.remove_node($1)", {node_id});
  (void)(*conn)->Close(ctx);
  cancel();
  if (!ok) return ok.error();
  if (!*ok) return core::Errorf("can't remove node {}", node_id);
  return {};
}

// True needs both the name in shared_preload_libraries and the extension installed in the database
// of the superuser connection. False may also mean that the server could not be asked; only the
// log tells these apart. Each check has its own connection and timeout, so a call can last about
// two requestTimeout_.
bool Manager::CheckKorvane(const std::string& name) {
  {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), requestTimeout_);
    auto conn = connect(ctx, connectInfo_->GetLocalSUConnParams());
    std::string setting;
    core::Error err = conn ? core::Error() : conn.error();
    if (conn) {
      err = (*conn)
                ->QueryRow(ctx,
                           "select setting from pg_catalog.pg_settings where name = 'shared_preload_libraries'")
                .Scan(setting);
      (void)(*conn)->Close(ctx);
    }
    cancel();
    if (err) {
      log_->Errorw("failed to check extension exists", "error", err);
      return false;
    }
    if (setting.find(name) == std::string::npos) return false;
  }
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), requestTimeout_);
  auto conn = connect(ctx, connectInfo_->GetLocalSUConnParams());
  // Starts as a placeholder or as the connection's error, so that a failed connection and a failed
  // query end in the same check below.
  core::Result<bool> present = conn ? core::Result<bool>(false) : core::Fail(conn.error());
  if (conn) {
    present = QueryBool(ctx, **conn,
                        "SELECT case when count(1) = 1 then true else false end as present \n"
                        "FROM pg_catalog.pg_available_extensions WHERE name = $1 AND installed_version is not null",
                        {name});
    (void)(*conn)->Close(ctx);
  }
  cancel();
  if (!present) {
    log_->Errorw("failed to check extension enabled", "error", present.error());
    return false;
  }
  return *present;
}

}  // namespace vvz::keeper::pgmanager
