/*
 * Runs statements on one PostgreSQL connection over libpq's non-blocking calls, so that a wait for
 * the server also ends when the caller's context does. New checks the connection string and
 * connects; a statement then passes through Send, CollectResults and AwaitInput, either in one go
 * through Run or split between StartQuery and FinishQuery. A context that ends fires the shared
 * cancel handle, whose wake descriptor is polled beside the socket. The transaction methods build
 * on Run and share in_tx_, while Finish is the one place that drops conn_. A statement's results
 * must be read to their end before the next one is sent.
 */
#include "internal/pg/connect/conn.h"
#include "internal/pg/connect/cancel.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "internal/core/errno_text.h"
#include "internal/core/secret.h"
#include "internal/core/strings.h"
#include "internal/logger/silent/silent.h"
#include "internal/pg/quote.h"
#include "internal/pg/redact.h"
#include "internal/tracing/span.h"

namespace vvz::pg::connect {
namespace {

// How long a statement may take to end after its context is done and the
// cancel request went through; past it the connection is given up. A
// request that fails or is not through in time ends the wait at once.
constexpr std::chrono::milliseconds kCancelGrace{5000};

// What ends the library's and the server's message lines.
constexpr std::string_view kLineEnd = "\n\r ";

}  // namespace

// Server and client-library texts can quote the statement or the
// connection string they fail on; they are masked before anyone logs or
// returns them.
core::Error detail::ErrorFromResult(const PGresult* r) {
  // Errors that libpq raises itself, such as a lost connection, carry no SQLSTATE; they become a
  // plain error with the message text instead of a PgError.
  const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  if (!code) return core::New(core::MaskSecrets(core::TrimRight(PQresultErrorMessage(r), kLineEnd)));
  auto field = [r](int f) {
    const char* v = PQresultErrorField(r, f);
    return core::MaskSecrets(v ? v : "");
  };
  // The nonlocalized severity stays the same whatever language the server speaks, so code can
  // compare it. Older servers do not send it, and the localized one then stands in.
  std::string severity = field(PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity.empty()) severity = field(PG_DIAG_SEVERITY);
  return core::MakeError<PgError>(severity, code, field(PG_DIAG_MESSAGE_PRIMARY), field(PG_DIAG_MESSAGE_DETAIL),
                                  field(PG_DIAG_MESSAGE_HINT));
}

namespace {

// Rows over a result that has already arrived in full, which is why Err has nothing to report. It
// owns the PGresult; the views that Field hands out point into it and end with Close.
class ResultRows final : public Rows {
 public:
  explicit ResultRows(PGresult* res) : res_(res), rows_(PQntuples(res)), cols_(PQnfields(res)) {
    // Copied out of the result, so Columns still answers after Close has cleared it.
    for (int i = 0; i < cols_; ++i) names_.emplace_back(PQfname(res_, i));
  }
  ~ResultRows() override { Close(); }

  core::Error Close() override {
    if (res_) {
      PQclear(res_);
      res_ = nullptr;
    }
    return {};
  }
  core::Result<std::vector<std::string>> Columns() override {
    return names_;
  }
  core::Error Err() override { return {}; }
  bool Next() override {
    if (!res_) return false;
    // Parks the cursor one past the end. With 2 rows, row_ goes -1, 0, 1, then 2 with false;
    // further calls stay at 2, and Field sees no current row.
    if (row_ + 1 >= rows_) {
      row_ = rows_;
      return false;
    }
    ++row_;
    return true;
  }
  size_t FieldCount() const override { return static_cast<size_t>(cols_); }
  DBValue Field(size_t i) const override {
    // Before the first Next, after the last row, after Close or past the last column the answer is
    // a NULL value, so libpq is not asked about a cell that does not exist.
    if (!res_ || row_ < 0 || row_ >= rows_ || static_cast<int>(i) >= cols_) return DBValue{{}, true, 0};
    int c = static_cast<int>(i);
    return DBValue{std::string_view(PQgetvalue(res_, row_, c), static_cast<size_t>(PQgetlength(res_, row_, c))),
                   PQgetisnull(res_, row_, c) != 0, PQftype(res_, c)};
  }

 private:
  PGresult* res_;
  int rows_;
  int cols_;
  int row_ = -1;
  std::vector<std::string> names_;
};

class PgConnector final : public Connector {
 public:
  explicit PgConnector(logger::LoggerPtr log) : log_(std::move(log)) {}
  core::Result<ConnectPtr> Connect(const core::Context& ctx, std::string_view connstr) override {
    auto [sctx, span] = tracing::Start(ctx);
    tracing::SpanEnd end(span);
    // New logs its own failures, so here the error is only put on the span.
    auto conn = New(sctx, connstr, log_);
    if (!conn) return core::Fail(span->SetError(conn.error()));
    return ConnectPtr(*conn);
  }
  std::shared_ptr<Connector> NoLogger() override { return std::make_shared<PgConnector>(logger::silent::New()); }

 private:
  logger::LoggerPtr log_;
};

}  // namespace

// Returns a connected Conn or an error already logged and put on the span. A null logger is
// replaced by the silent one, so the rest of the class uses log_ without checking it.
core::Result<std::shared_ptr<Conn>> New(const core::Context& ctx, std::string_view connstr, logger::LoggerPtr log) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  if (!log) log = logger::silent::New();
  auto api = NewAPI();
  if (!api) {
    log->Errorf("init dbscan error: {}", api.error());
    return core::Fail(span->SetError(core::Errorw(api.error(), "init dbscan error: {}", api.error())));
  }
  // libpq takes a C string and would stop at the NUL, connecting with only the first part of the
  // settings.
  if (connstr.find('\0') != std::string_view::npos) {
    auto cause = core::Errorw(ErrNulByte, "connection string: {}", ErrNulByte);
    log->Errorf("invalid source database connect string: {}", cause);
    return core::Fail(span->SetError(core::Errorw(cause, "invalid source database connect string: {}", cause)));
  }
  std::string text(connstr);
  char* perr = nullptr;
  // Parsed only to report a malformed string as such, before any connection attempt; the options
  // are freed unused and ConnectAsync hands the text to libpq again. A null perr on failure means
  // libpq ran out of memory.
  PQconninfoOption* opts = PQconninfoParse(text.c_str(), &perr);
  if (!opts) {
    auto cause = core::New(core::MaskSecrets(core::TrimRight(perr ? perr : "out of memory", kLineEnd)));
    if (perr) PQfreemem(perr);
    log->Errorf("invalid source database connect string: {}", cause);
    return core::Fail(span->SetError(core::Errorw(cause, "invalid source database connect string: {}", cause)));
  }
  PQconninfoFree(opts);

  // Held by a shared_ptr from the start because Begin calls shared_from_this. The members below
  // are set before ConnectAsync, which reads connstr_ and cancel_ and installs a notice callback
  // that uses log_.
  std::shared_ptr<Conn> conn(new Conn());
  conn->connstr_ = std::move(text);
  conn->api_ = std::move(*api);
  conn->log_ = log;
  conn->cancel_ = std::make_shared<CancelHandle>();
  if (auto err = conn->ConnectAsync(sctx)) {
    conn->Finish();
    auto wrapped = core::Errorw(err, "unable to connect to database: {}", err);
    log->Error(wrapped);
    return core::Fail(span->SetError(wrapped));
  }
  return conn;
}

ConnectorPtr NewConnector(logger::LoggerPtr log) {
  if (!log) log = logger::silent::New();
  return std::make_shared<PgConnector>(std::move(log));
}

Conn::~Conn() { Finish(); }

// Closes the connection and forgets the transaction; repeated calls do nothing more. The cancel
// object is let go first, so a context callback that fires later finds no request to send and only
// wakes. A request already under way holds its own reference, so closing does not wait for it.
void Conn::Finish() {
  if (cancel_) cancel_->Free();
  if (conn_) {
    PQfinish(conn_);
    conn_ = nullptr;
  }
  in_tx_ = false;
}

// Takes libpq's masked message, or the fallback when the connection is gone or libpq left no text.
core::Error Conn::ConnError(std::string_view fallback) const {
  std::string msg = conn_ ? core::MaskSecrets(core::TrimRight(PQerrorMessage(conn_), kLineEnd)) : std::string();
  return core::New(msg.empty() ? std::string(fallback) : msg);
}

// Once the context is done, its error is put in front and both errors are wrapped, so a caller
// sees the cancellation as well as what the server said. An error that already is the context's
// own is returned unchanged.
core::Error Conn::WithContext(const core::Context& ctx, core::Error err) const {
  auto done = ctx.Err();
  if (!done || core::Is(err, done)) return err;
  return core::WrapText(done.Text() + ": " + err.Text(), done, err);
}

core::Error Conn::ConnectAsync(const core::Context& ctx) {
  if (auto err = ctx.Err()) return err;
  conn_ = PQconnectStart(connstr_.c_str());
  if (!conn_) return core::New("out of memory");
  if (PQstatus(conn_) == CONNECTION_BAD) return ConnError("connection failed");
  // Only a wake-up is needed here: no statement runs yet, and the cancel object is not set until
  // the connection stands.
  auto on_done = ctx.OnDone([c = cancel_] { c->Wake(); });
  // libpq asks callers to start as if PQconnectPoll had just returned WRITING, so the first wait
  // is for a writable socket.
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return ConnError("connection failed");
    if (auto err = ctx.Err()) return err;
    // The socket is asked for anew in every round, since libpq may switch to another one while
    // connecting, for example when it tries the next host address.
    pollfd fds[2] = {{PQsocket(conn_), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0},
                     {cancel_->wake_fd, POLLIN, 0}};
    int rc = poll(fds, 2, -1);
    if (rc < 0 && errno != EINTR) return core::Errorf("poll: {}", core::ErrnoText(errno));
    if (fds[1].revents) cancel_->Drain();
    if (rc > 0 && fds[0].revents) st = PQconnectPoll(conn_);
  }
  cancel_->Drain();
  // Server notices go to the log, not to standard error.
  PQsetNoticeProcessor(
      conn_,
      [](void* arg, const char* message) {
        std::string text(core::TrimRight(message ? message : "", kLineEnd));
        static_cast<Conn*>(arg)->log_->Debugw("server notice", "message", text);
      },
      this);
  // PQgetCancel copies what it needs from the open connection, so another thread can send the
  // cancel request without touching conn_.
  cancel_->Set(PQgetCancel(conn_));
  return {};
}

// Waits until PQgetResult can return without blocking. On a timeout it closes the connection
// itself, so after an error conn_ may be null and the caller must not go on using it.
core::Error Conn::AwaitInput(const core::Context& ctx) {
  while (PQisBusy(conn_)) {
    int timeout = -1;
    if (ctx.Done()) {
      // Without a done context the wait has no limit; the context's callback wakes the poll, and
      // the next round arrives here. A cancel request still pending after 500 ms leaves min(1500,
      // 5000) = 1500 ms, a failed one leaves 0, and one that went through leaves the full 5000 ms.
      timeout = static_cast<int>(cancel_->WaitLeft(std::chrono::steady_clock::now(), kCancelGrace).count());
    }
    pollfd fds[2] = {{PQsocket(conn_), POLLIN, 0}, {cancel_->wake_fd, POLLIN, 0}};
    int rc = poll(fds, 2, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return core::Errorf("poll: {}", core::ErrnoText(errno));
    }
    if (rc == 0) {
      // The server did not answer the cancel request in time, or the
      // request did not reach it.
      Finish();
      return ctx.Err() ? ctx.Err() : core::New("server did not answer");
    }
    if (fds[1].revents) cancel_->Drain();
    if (fds[0].revents && !PQconsumeInput(conn_)) return ConnError("connection lost");
  }
  return {};
}

// Reads results until libpq returns null, which it requires before the next statement. The last
// good result and the first error are kept, and an error outweighs any result: "select 1; select
// 2" yields the second, while a failure in either yields the error.
core::Result<Conn::ResultPtr> Conn::CollectResults(const core::Context& ctx) {
  ResultPtr last;
  core::Error first_err;
  while (true) {
    if (auto err = AwaitInput(ctx)) return core::Fail(WithContext(ctx, err));
    PGresult* r = PQgetResult(conn_);
    if (!r) break;
    ResultPtr res(r);
    switch (PQresultStatus(r)) {
      case PGRES_COPY_IN:
        // Ends the COPY with an error, which the server sends back as a failed result; a later
        // round of the loop picks it up as first_err.
        PQputCopyEnd(conn_, "COPY FROM STDIN is only available through CopyFrom");
        break;
      case PGRES_COPY_OUT:
        // Drain and drop the data; COPY TO STDOUT belongs to CopyTo.
        while (true) {
          char* buf = nullptr;
          int n = PQgetCopyData(conn_, &buf, 0);
          if (buf) PQfreemem(buf);
          if (n < 0) break;
        }
        // Draining the data leaves no error from the server, so one is set here; otherwise the
        // COPY would count as a success with its output dropped.
        if (!first_err) first_err = core::New("COPY TO STDOUT is only available through CopyTo");
        break;
      case PGRES_FATAL_ERROR:
      case PGRES_BAD_RESPONSE:
      case PGRES_NONFATAL_ERROR:
        if (!first_err) first_err = detail::ErrorFromResult(r);
        break;
      default:
        if (!first_err) last = std::move(res);
        break;
    }
    if (PQstatus(conn_) == CONNECTION_BAD) break;
  }
  if (first_err) return core::Fail(WithContext(ctx, first_err));
  if (PQstatus(conn_) == CONNECTION_BAD && !last) return core::Fail(WithContext(ctx, ConnError("connection lost")));
  // Callers use the result without a null check, so a statement that produced none gets an empty
  // successful one.
  if (!last) last.reset(PQmakeEmptyPGresult(conn_, PGRES_COMMAND_OK));
  return last;
}

// Checks and sends one statement without waiting for its results. NUL bytes are refused because
// libpq takes C strings and would cut the text short there; arguments are numbered as in SQL, so
// index 0 is reported as $1.
core::Error Conn::Send(const core::Context& ctx, std::string_view sql, const Args& args) {
  if (IsClosed()) return core::New("conn closed");
  if (auto err = ctx.Err()) return err;
  if (sql.find('\0') != std::string_view::npos) return core::Errorw(ErrNulByte, "statement: {}", ErrNulByte);
  for (size_t i = 0; i < args.size(); ++i) {
    if (!args[i].IsNull() && args[i].Text()->find('\0') != std::string::npos) {
      return core::Errorw(ErrNulByte, "argument ${}: {}", i + 1, ErrNulByte);
    }
  }
  // A wake-up or cancel attempt left from the previous statement would otherwise cause a needless
  // wake or, had that attempt failed, cut this statement's wait to zero.
  cancel_->Drain();
  cancel_->Rearm();
  std::string text(sql);
  int ok = 0;
  // Without arguments the simple protocol is used, which accepts several statements in one text;
  // with arguments the server accepts just one.
  if (args.empty()) {
    ok = PQsendQuery(conn_, text.c_str());
  } else {
    std::vector<const char*> values;
    values.reserve(args.size());
    // The pointers refer to strings inside args, and a null pointer stands for SQL NULL. Values
    // and results travel as text, and the server infers the parameter types.
    for (const auto& a : args) values.push_back(a.IsNull() ? nullptr : a.Text()->c_str());
    ok = PQsendQueryParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                           nullptr, 0);
  }
  if (!ok) return ConnError("send query failed");
  return {};
}

core::Result<Conn::ResultPtr> Conn::Run(const core::Context& ctx, std::string_view sql, const Args& args) {
  if (auto err = Send(ctx, sql, args)) return core::Fail(err);
  // Registered after the send, so the cancel request has a statement to stop, and held while the
  // results are collected.
  auto on_done = ctx.OnDone([c = cancel_] { c->Fire(); });
  return CollectResults(ctx);
}

core::Error Conn::Exec(const core::Context& ctx, std::string_view sql, const Args& args) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  std::string shown = RedactStatement(sql);
  span->AddAttrs({{"query", shown}});
  auto res = Run(sctx, sql, args);
  if (!res) {
    log_->Errorw("query failed", "query", shown, "error", res.error());
    return span->SetError(core::Errorw(res.error(), "exec: {} failed: {}", shown, res.error()));
  }
  return {};
}

core::Result<RowsPtr> Conn::Query(const core::Context& ctx, std::string_view sql, const Args& args) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  std::string shown = RedactStatement(sql);
  span->AddAttrs({{"query", shown}});
  return QueryOutcome(Run(sctx, sql, args), shown, span);
}

core::Result<RowsPtr> Conn::QueryOutcome(core::Result<ResultPtr> res, std::string_view shown,
                                         const tracing::SpanPtr& span) {
  if (!res) {
    log_->Errorw("query failed", "query", shown, "error", res.error());
    return core::Fail(span->SetError(core::Errorw(res.error(), "query: {} failed: {}", shown, res.error())));
  }
  // Ownership of the PGresult passes from the ResultPtr to the ResultRows, which clears it.
  return RowsPtr(std::make_unique<ResultRows>(res->release()));
}

// What a query started by StartQuery needs until FinishQuery. The context is the one carrying the
// span, and a send error is kept here because StartQuery returns nothing.
struct Conn::Started {
  core::Context ctx = core::Context::Background();
  tracing::SpanPtr span;
  std::string shown;
  core::Error err;  // the statement was not sent
  core::Context::Callback on_done;
};

void Conn::StartQuery(const core::Context& ctx, std::string_view sql, const Args& args) {
  auto started = std::make_unique<Started>();
  std::tie(started->ctx, started->span) = tracing::Start(ctx);
  started->shown = RedactStatement(sql);
  started->span->AddAttrs({{"query", started->shown}});
  started->err = Send(started->ctx, sql, args);
  if (!started->err) started->on_done = started->ctx.OnDone([c = cancel_] { c->Fire(); });
  started_ = std::move(started);
}

// False after a failed send, so a caller does not poll for an answer that cannot come and goes on
// to FinishQuery for the error.
bool Conn::Pending() const { return started_ && !started_->err && conn_; }

int Conn::WakeFd() const { return cancel_ ? cancel_->wake_fd : -1; }

// Called when the socket is readable; true means FinishQuery is due, whether a result is ready,
// the connection failed or nothing is pending.
bool Conn::ConsumeInput() {
  if (!Pending()) return true;
  if (!PQconsumeInput(conn_)) return true;  // FinishQuery reports the loss
  return !PQisBusy(conn_);
}

core::Result<RowsPtr> Conn::FinishQuery() {
  if (!started_) return core::Fail(core::New("no statement started"));
  // Moving it out makes Pending false and lets a second call fail with "no statement started"
  // instead of reading again.
  auto started = std::move(started_);
  tracing::SpanEnd end(started->span);
  core::Result<ResultPtr> res = started->err ? core::Result<ResultPtr>(core::Fail(started->err))
                                             : CollectResults(started->ctx);
  // The statement is over, so a context that ends from here on must not send a cancel request that
  // could hit the next one.
  started->on_done.Reset();
  return QueryOutcome(std::move(res), started->shown, started->span);
}

Row Conn::QueryRow(const core::Context& ctx, std::string_view sql, const Args& args) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"query", RedactStatement(sql)}});
  auto res = Run(sctx, sql, args);
  // The failure travels inside the Row and, unlike in Query, is not logged here.
  if (!res) return Row(span->SetError(res.error()));
  return Row(RowsPtr(std::make_unique<ResultRows>(res->release())));
}

void Conn::LogQueryFailed(std::string_view sql, const core::Error& err) {
  log_->Errorw("query failed", "query", RedactStatement(sql), "error", err);
}

void Conn::LogScanFailed(std::string_view sql, const core::Error& err) {
  log_->Errorw("query scan failed", "query", RedactStatement(sql), "error", err);
}

// Runs a transaction command and, when rolled_back is given, reports whether the server's command
// tag was ROLLBACK. That tag is how the server answers COMMIT or PREPARE TRANSACTION in a failed
// transaction, without raising an error.
core::Error Conn::RunTxStatement(const core::Context& ctx, std::string_view sql, bool* rolled_back) {
  auto res = Run(ctx, sql, {});
  if (!res) return res.error();
  if (rolled_back) *rolled_back = std::string_view(PQcmdStatus(res->get())) == "ROLLBACK";
  return {};
}

core::Result<TxPtr> Conn::Begin(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  if (in_tx_) {
    log_->Error(ErrTransactionAlreadyBegin.Text());
    return core::Fail(span->SetError(ErrTransactionAlreadyBegin));
  }
  if (auto err = RunTxStatement(sctx, "begin isolation level read committed read write")) {
    Finish();  // a connection whose begin failed is not reused
    log_->Errorf("begin transaction error: {}", err);
    return core::Fail(span->SetError(core::Errorw(err, "begin transaction error: {}", err)));
  }
  in_tx_ = true;
  // The handle points at this object's Tx side but shares ownership of the whole Conn, so the
  // connection lives as long as the transaction handle.
  return TxPtr(shared_from_this(), static_cast<Tx*>(this));
}

core::Error Conn::Commit(const core::Context& ctx) {
  if (!in_tx_) {
    log_->Error(ErrNoTransaction.Text());
    return ErrNoTransaction;
  }
  // Cleared whatever the outcome, so a Rollback that follows, as in BeginFunc, does nothing.
  in_tx_ = false;
  bool rolled_back = false;
  auto err = RunTxStatement(ctx, "commit", &rolled_back);
  if (!err && rolled_back) err = core::New("commit unexpectedly resulted in rollback");
  if (err) {
    // After a commit that became a rollback the session is idle and stays usable. In any other
    // state it is unclear whether the transaction is still open, so the connection is dropped.
    if (conn_ && PQtransactionStatus(conn_) != PQTRANS_IDLE) Finish();
    log_->Errorf("transaction commit error: {}", err);
    return err;
  }
  return {};
}

core::Error Conn::Rollback(const core::Context& ctx) {
  // No open transaction is not an error, which lets callers roll back unconditionally after a
  // commit.
  if (!in_tx_) return {};
  in_tx_ = false;
  if (auto err = RunTxStatement(ctx, "rollback")) {
    Finish();  // the server ends the transaction with the session
    log_->Errorf("transaction rollback error: {}", err);
    return err;
  }
  return {};
}

core::Error Conn::PrepareTransaction(const core::Context& ctx, std::string_view gid) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  if (!in_tx_) {
    log_->Error(ErrNoTransaction.Text());
    return span->SetError(ErrNoTransaction);
  }
  bool rolled_back = false;
  // PREPARE TRANSACTION takes no bind parameters, so the identifier is quoted into the text.
  auto err = RunTxStatement(sctx, "prepare transaction " + QL(gid), &rolled_back);
  if (!err && rolled_back) {
    // The server answers PREPARE in a failed transaction with a rollback;
    // nothing was prepared, so this must not pass for success.
    in_tx_ = false;
    err = core::New("transaction was rolled back instead of prepared");
  }
  // For other errors in_tx_ stays true, so a later Rollback still reaches the server.
  if (err) {
    auto wrapped = core::Errorw(err, "prepare transaction error: {}", err);
    log_->Error(wrapped);
    return span->SetError(wrapped);
  }
  // The prepared transaction no longer belongs to this session; it is ended by COMMIT PREPARED or
  // ROLLBACK PREPARED, not by Rollback.
  in_tx_ = false;
  return {};
}

core::Error Conn::BeginFunc(const core::Context& ctx, const TxFunc& body) {
  auto tx = Begin(ctx);
  if (!tx) return tx.error();
  core::Error err = body(ctx, *this);
  if (!err) err = Commit(ctx);
  // Does nothing after a Commit, even a failed one. After a failed body it ends the transaction;
  // if the context is already done, the rollback cannot be sent and Rollback closes the connection
  // instead. Its error is only logged, so the body's error is the one returned.
  if (auto rb = Rollback(ctx)) log_->Errorw("failed to rollback transaction", "error", rb);
  return err;
}

core::Error Conn::Close(const core::Context& ctx) {
  if (IsClosed()) return {};
  core::Error result;
  // Exceptions are caught inside the callable because call_once would otherwise treat the call as
  // not done and let it run again. A failed rollback still closes the connection and is the error
  // returned.
  std::call_once(close_once_, [&] {
    try {
      if (in_tx_) {
        in_tx_ = false;
        if (auto err = RunTxStatement(ctx, "rollback")) {
          Finish();
          result = err;
          return;
        }
      }
      Finish();
    } catch (const std::exception& e) {
      log_->Warn(std::string("recovered in conn.Close: ") + e.what());
    } catch (...) {
      log_->Warn(std::string("recovered in conn.Close: unknown fault"));
    }
  });
  return result;
}

bool Conn::IsClosed() const { return conn_ == nullptr || PQstatus(conn_) == CONNECTION_BAD; }

connect::Config Conn::Config() const {
  connect::Config c;
  if (conn_) {
    auto s = [](const char* v) { return std::string(v ? v : ""); };
    c.Host = s(PQhost(conn_));
    std::string port = s(PQport(conn_));
    unsigned n = 0;
    auto r = std::from_chars(port.data(), port.data() + port.size(), n);
    // Text that is not a number, or one above 65535 such as 70000, leaves the port at its default.
    if (r.ec == std::errc() && n <= 65535) c.Port = static_cast<uint16_t>(n);
    c.User = s(PQuser(conn_));
    c.Password = s(PQpass(conn_));
    c.Database = s(PQdb(conn_));
  }
  // The TLS settings come from the connection string itself, split at whitespace, so they are
  // filled in even when the connection is closed. From "sslmode=require" the 8 characters of the
  // prefix are cut and "require" is kept; a repeated keyword overwrites the earlier value.
  size_t i = 0;
  const std::string& cs = connstr_;
  while (i < cs.size()) {
    while (i < cs.size() && std::isspace(static_cast<unsigned char>(cs[i]))) ++i;
    size_t start = i;
    while (i < cs.size() && !std::isspace(static_cast<unsigned char>(cs[i]))) ++i;
    std::string_view word(cs.data() + start, i - start);
    for (auto [prefix, field] : {std::pair{"sslmode=", &c.SSLMode}, std::pair{"sslkey=", &c.SSLKey},
                                 std::pair{"sslcert=", &c.SSLCert}, std::pair{"sslrootcert=", &c.SSLRootCert}}) {
      if (word.starts_with(prefix)) *field = std::string(word.substr(std::strlen(prefix)));
    }
  }
  return c;
}

// Hands each setter either the password or, when a client certificate is configured, the four TLS
// variables without the password. What the setters return is ignored.
void Config::SetAccessEnvs(const std::vector<SetEnvFunc>& setters) const {
  for (const auto& set : setters) {
    if (SSLCert.empty()) {
      (void)set("PGPASSWORD", Password);
      continue;
    }
    (void)set("PGSSLCERT", SSLCert);
    (void)set("PGSSLKEY", SSLKey);
    (void)set("PGSSLROOTCERT", SSLRootCert);
    (void)set("PGSSLMODE", SSLMode);
  }
}

Option WithDBName(std::string name) {
  return [name = std::move(name)](ConnOptions& o) {
    // An empty name leaves the value set by an earlier option or the default in place.
    if (!name.empty()) o.DBName = name;
    return core::Error{};
  };
}

Option WithUserGroup(std::string group) {
  return [group = std::move(group)](ConnOptions& o) {
    if (!group.empty()) o.UserGroup = group;
    return core::Error{};
  };
}

// Applies the options in order, so a later one overrides an earlier one. Empty functions are
// skipped, and the first error discards what was gathered.
core::Result<ConnOptions> ProcessOptions(const std::vector<Option>& options) {
  ConnOptions out;
  for (const auto& option : options) {
    if (!option) continue;
    if (auto err = option(out)) return core::Fail(err);
  }
  return out;
}

}  // namespace vvz::pg::connect
