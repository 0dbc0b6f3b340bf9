#include "internal/pg/broadcast/worker.h"

#include <chrono>
#include <utility>

#include "internal/pg/connect/twophase.h"
#include "internal/tracing/span.h"

namespace vvz::pg::broadcast::detail {
namespace {

// How long closing a group's connection may wait for the rollback of a
// transaction still open, whatever the callers' contexts say. The server
// rolls back by itself once the session ends, so a rollback not answered
// by then is left to it: a group that does not answer (its host cut off)
// keeps a command that is ending about a second, plus the short bound of
// a cancel request that cannot reach it.
constexpr auto kCloseTimeout = std::chrono::seconds(1);
// Between attempts to reach a group again while finishing a prepared
// transaction.
constexpr auto kReconnectPause = core::Millisecond * 200;
// Session setting of every group's connection.
constexpr const char* kNoForwarding = "SET korvane.broadcast_ddl = off";

// The cause the connection layer wrapped under its own prefix (which
// repeats the statement), or err itself.
core::Error LayerCause(const core::Error& err) {
  if (!err) return err;
  auto causes = err.node()->Causes();
  return causes.size() == 1 ? causes.front() : err;
}

}  // namespace

Worker::Worker(ClusterStorePtr cs, std::shared_ptr<const ClusterData> cldata, int rgID, RepGroup rgData,
               logger::LoggerPtr log, core::Channel<Request> input, core::Channel<Response> output,
               std::string dbName, core::Context reportCtx)
    : cs_(std::move(cs)), cldata_(std::move(cldata)), rgID_(rgID), rgData_(std::move(rgData)), log_(std::move(log)),
      input_(std::move(input)), output_(std::move(output)), dbName_(std::move(dbName)),
      reportCtx_(std::move(reportCtx)) {}

void Worker::Run(const core::Context& connectCtx) {
  auto [ctx, span] = tracing::Start(connectCtx);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"database", dbName_}});
  procErr_ = {};
  prepared_.clear();
  uncertain_.clear();
  log_->Debugf("start broadcaster worker for repgroup id={}", rgID_);

  auto conn = cs_->GetConnection(ctx, rgData_, *cldata_, {connect::WithDBName(dbName_)});
  if (!conn || !*conn) {
    core::Error cause = conn ? core::New("no connection") : conn.error();
    auto err = core::Errorw(cause, "connect repgroup {} ({}) error: {}", rgID_, rgData_.MarloName, cause);
    log_->Error(err.Text());
    span->SetError(err);
    (void)output_.Send(reportCtx_, Response{ResType::Failure, rgID_, err, {}, 0, true});
    log_->Debugf("finish broadcaster worker for repgroup id={}", rgID_);
    return;
  }
  // The statement reaches every group from here: korvane must not send
  // its schema changes on to the other groups as well.
  if (auto err = (*conn)->Exec(ctx, kNoForwarding)) {
    auto failed = core::Errorw(err, "connect repgroup {} ({}) error: {}", rgID_, rgData_.MarloName, err);
    log_->Error(failed.Text());
    span->SetError(failed);
    (void)output_.Send(reportCtx_, Response{ResType::Failure, rgID_, failed, {}, 0, true});
    log_->Debugf("finish broadcaster worker for repgroup id={}", rgID_);
    return;
  }
  log_->Debugf("repgroup {} connect established", rgID_);
  setConnection(std::move(*conn));
  (void)output_.Send(reportCtx_, Response{ResType::Success, rgID_, {}, {}, 0, false});

  for (;;) {
    auto req = input_.Recv(core::Context::Background());
    if (!req) break;  // closed and drained
    handle(*req);
    Unqueued();
  }
  closeConnection();
  log_->Debugf("finish broadcaster worker for repgroup id={}", rgID_);
}

void Worker::handle(Request& req) {
  switch (req.reqT) {
    case ReqType::Begin: return onBegin(req);
    case ReqType::Commit: return onCommit(req);
    case ReqType::Exec: return onExec(req);
    case ReqType::Prepare: return onPrepare(req);
    case ReqType::CommitPrepared: return onFinishPrepared(req, true);
    case ReqType::RollbackPrepared: return onFinishPrepared(req, false);
    case ReqType::Status: return onStatus(req);
    case ReqType::Query: return onQuery(req);
  }
  log_->Fatalf("unsupported command type {}", static_cast<int>(req.reqT));
}

void Worker::setConnection(connect::ConnectPtr conn) {
  conn_ = std::move(conn);
  dml_ = conn_.get();
  direct_ = dynamic_cast<connect::Conn*>(conn_.get());
}

Response Worker::response(uint64_t seq, ResType type, bool fresh, QueryRows rows) const {
  return Response{type, rgID_, type == ResType::Failure ? procErr_ : core::Error{}, std::move(rows), seq, fresh};
}

void Worker::report(const Request& req, ResType type, bool fresh, QueryRows rows) {
  // The report queue has room for one report per worker; the wait ends
  // only when the broadcaster closes with reports nobody read.
  (void)output_.Send(reportCtx_, response(req.seq, type, fresh, std::move(rows)));
}

void Worker::fail(const core::Error& cause, std::string_view stage, bool log) {
  procErr_ = stage.empty() ? core::Errorw(cause, "repgroup {}: {}", rgID_, cause)
                           : core::Errorw(cause, "repgroup {}: {}: {}", rgID_, stage, cause);
  if (log) log_->Error(procErr_.Text());
}

void Worker::rollbackOpenTx(const core::Context& ctx) {
  if (auto err = tx_->Rollback(ctx)) log_->Errorw("failed to rollback transaction", "error", err);
}

void Worker::onBegin(const Request& req) {
  if (procErr_) return;
  if (tx_) {
    fail(connect::ErrTransactionAlreadyBegin, "", false);
    return;
  }
  auto tx = conn_->Begin(req.ctx);
  if (!tx) {
    fail(tx.error(), "begin error");
    return;
  }
  tx_ = std::move(*tx);
  dml_ = tx_.get();
}

void Worker::onExec(const Request& req) {
  if (procErr_) return;
  if (auto err = dml_->Exec(req.ctx, req.execData->query, req.execData->args)) fail(err, "exec error");
}

void Worker::onStatus(const Request& req) { report(req, procErr_ ? ResType::Failure : ResType::Success); }

void Worker::onQuery(const Request& req) {
  auto [ctx, span] = tracing::Start(req.ctx);
  tracing::SpanEnd end(span);
  if (procErr_) {
    reportFailure(req, false);
    return;
  }
  auto r = queryOutcome(req.seq, dml_->Query(ctx, req.execData->query, req.execData->args), span);
  (void)output_.Send(reportCtx_, std::move(r));
}

bool Worker::StartQuery(const core::Context& ctx, const ExecData& query) {
  if (procErr_) return false;
  direct_->StartQuery(ctx, query.query, query.args);
  directStarted_ = true;
  return true;
}

Response Worker::FinishQuery(uint64_t seq) {
  if (!directStarted_) return response(seq, ResType::Failure);
  directStarted_ = false;
  return queryOutcome(seq, direct_->FinishQuery(), nullptr);
}

Response Worker::queryOutcome(uint64_t seq, core::Result<connect::RowsPtr> rows, const tracing::SpanPtr& span) {
  auto failed = [&](const core::Error& cause, std::string_view stage, bool log) {
    fail(cause, stage, log);
    if (span) span->SetError(procErr_);
    return response(seq, ResType::Failure, true);
  };
  if (!rows) return failed(LayerCause(rows.error()), "query error", false);
  connect::Rows& cursor = **rows;
  QueryRows out;
  while (cursor.Next()) {
    auto values = cursor.Values();
    if (!values) {
      cursor.Close();
      return failed(values.error(), "", false);
    }
    out.push_back(std::move(*values));
  }
  if (auto err = cursor.Err()) {
    cursor.Close();
    return failed(err, "", true);
  }
  cursor.Close();
  return response(seq, ResType::Success, false, std::move(out));
}

void Worker::onCommit(const Request& req) {
  if (!tx_) {
    report(req, procErr_ ? ResType::Failure : ResType::Success);
    return;
  }
  ResType result = ResType::Success;
  bool fresh = false;
  if (procErr_) {
    log_->Debugf("repgroup {}: rollback transaction", rgID_);
    rollbackOpenTx(req.ctx);
    result = ResType::Failure;
  } else if (auto err = tx_->Commit(req.ctx)) {
    fail(err, "commit error");
    result = ResType::Failure;
    fresh = true;
  }
  tx_.reset();
  dml_ = conn_.get();
  report(req, result, fresh);
}

void Worker::onPrepare(const Request& req) {
  if (!tx_) {
    fail(ErrNoOpenTransaction, "");
    reportFailure(req, true);
    return;
  }
  const std::string& gid = req.prepareData->txID;
  if (procErr_) {
    rollbackOpenTx(req.ctx);
    tx_.reset();
    dml_ = conn_.get();
    reportFailure(req, false);
    return;
  }
  auto err = tx_->PrepareTransaction(req.ctx, gid);
  tx_.reset();
  dml_ = conn_.get();
  if (err) {
    // Cut short by a cancel or a lost connection, the prepare may still
    // have happened on the server: a rollback prepared must try it.
    if (req.ctx.Err() || connect::ConnectionLost(err)) uncertain_.insert(gid);
    fail(err, "prepare transaction error");
    reportFailure(req, true);
    return;
  }
  prepared_.insert(gid);
  report(req, ResType::Success);
  log_->Debugw("prepare tx", "gid", gid, "repGroup", rgID_);
}

void Worker::onFinishPrepared(const Request& req, bool commit) {
  const std::string& gid = req.prepareData->txID;
  auto it = prepared_.find(gid);
  const bool uncertain = !commit && uncertain_.count(gid) > 0;
  if (it == prepared_.end() && !uncertain) {
    bool fresh = false;
    if (!procErr_) {
      fail(ErrNoPreparedTransaction, "");
      fresh = true;
    }
    reportFailure(req, fresh);
    return;
  }
  // A part prepared here is finished whatever failed since: the decision
  // (or the abandonment) holds for every group.
  const auto action = commit ? connect::PreparedAction::Commit : connect::PreparedAction::Rollback;
  if (auto err = finishPrepared(req.ctx, gid, action)) {
    fail(err, commit ? "commit prepared error" : "rollback prepared error");
    reportFailure(req, true);
    return;
  }
  if (it != prepared_.end()) prepared_.erase(it);
  uncertain_.erase(gid);
  report(req, procErr_ ? ResType::Failure : ResType::Success);
  log_->Debugw(commit ? "commit prepared tx" : "rollback prepared tx", "gid", gid, "repGroup", rgID_);
}

core::Error Worker::finishPrepared(const core::Context& ctx, const std::string& gid, connect::PreparedAction action) {
  core::Error err = connect::FinishPrepared(ctx, *conn_, gid, action);
  // The group's server went away after the prepare (crashed, restarted):
  // its prepared transaction survives, and a new connection finishes it,
  // for as long as the finishing context allows.
  if (err && connect::ConnectionLost(err) && !ctx.Err()) {
    log_->Errorw("finish prepared transaction: reconnecting", "gid", gid, "repGroup", rgID_, "error", err);
  }
  while (err && connect::ConnectionLost(err) && !ctx.Err()) {
    if (ctx.Sleep(kReconnectPause)) break;
    auto conn = cs_->GetConnection(ctx, rgData_, *cldata_, {connect::WithDBName(dbName_)});
    if (!conn || !*conn) {
      if (!conn) err = conn.error();
      continue;
    }
    if (conn_) (void)conn_->Close(ctx);
    setConnection(std::move(*conn));
    tx_.reset();
    err = connect::FinishPrepared(ctx, *conn_, gid, action);
  }
  return err;
}

void Worker::closeConnection() {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kCloseTimeout);
  if (auto err = conn_->Close(ctx)) log_->Errorw("failed to close conn", "error", err);
  cancel();
  tx_.reset();
  dml_ = nullptr;
  direct_ = nullptr;
}

}  // namespace vvz::pg::broadcast::detail
