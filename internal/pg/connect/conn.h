#pragma once
// The connection layer over libpq: one Conn per server connection, driven
// asynchronously so that the context can cancel a running statement (a
// cancel request goes to the server the moment the context is done).

#include <libpq-fe.h>

#include <memory>
#include <mutex>
#include <string>

#include "internal/logger/logger.h"
#include "internal/pg/connect/connect.h"
#include "internal/tracing/span.h"

namespace vvz::pg::connect {

struct CancelHandle;

class Conn final : public Connect, public Tx, public std::enable_shared_from_this<Conn> {
 public:
  ~Conn() override;

  // DML
  core::Error CopyFrom(const core::Context& ctx, std::istream& source, std::string_view sql) override;
  core::Error CopyTo(const core::Context& ctx, std::ostream& sink, std::string_view sql) override;
  core::Error Exec(const core::Context& ctx, std::string_view sql, const Args& args = {}) override;
  core::Result<RowsPtr> Query(const core::Context& ctx, std::string_view sql, const Args& args = {}) override;
  Row QueryRow(const core::Context& ctx, std::string_view sql, const Args& args = {}) override;

  // Connect
  core::Result<TxPtr> Begin(const core::Context& ctx) override;
  core::Error BeginFunc(const core::Context& ctx, const TxFunc& body) override;
  core::Error Close(const core::Context& ctx) override;
  connect::Config Config() const override;
  bool IsClosed() const override;
  void Release() override {}

  // Tx
  core::Error Commit(const core::Context& ctx) override;
  core::Error Rollback(const core::Context& ctx) override;
  core::Error PrepareTransaction(const core::Context& ctx, std::string_view gid) override;

  bool InTransaction() const { return in_tx_; }

  // One statement driven from outside, so that one thread can run a
  // statement on several connections at once:
  //   conn->StartQuery(ctx, sql, args);   // sent; ctx cancels it from now on
  //   poll Socket() and WakeFd() until ConsumeInput() says it is done
  //   auto rows = conn->FinishQuery();    // what Query(ctx, sql, args) gives
  // FinishQuery waits for whatever has not arrived. Nothing else runs on
  // the connection in between.
  void StartQuery(const core::Context& ctx, std::string_view sql, const Args& args = {});
  int Socket() const { return conn_ ? PQsocket(conn_) : -1; }
  // Readable once the statement's context is done.
  int WakeFd() const;
  // A statement was sent and its results are still to be taken.
  bool Pending() const;
  // Reads what arrived; true when FinishQuery will not wait.
  bool ConsumeInput();
  core::Result<RowsPtr> FinishQuery();

  const API& ScanAPI() const override { return api_; }
  void LogQueryFailed(std::string_view sql, const core::Error& err) override;
  void LogScanFailed(std::string_view sql, const core::Error& err) override;

 private:
  friend core::Result<std::shared_ptr<Conn>> New(const core::Context& ctx, std::string_view connstr,
                                                 logger::LoggerPtr log);
  struct ResultFree {
    void operator()(PGresult* r) const { PQclear(r); }
  };
  using ResultPtr = std::unique_ptr<PGresult, ResultFree>;

  Conn() = default;
  core::Error ConnectAsync(const core::Context& ctx);
  // Sends a statement and waits for its last result; ctx cancels it.
  core::Result<ResultPtr> Run(const core::Context& ctx, std::string_view sql, const Args& args);
  // The first half of Run: checks and sends the statement.
  core::Error Send(const core::Context& ctx, std::string_view sql, const Args& args);
  // The rows of a finished statement, or the failure Query reports.
  core::Result<RowsPtr> QueryOutcome(core::Result<ResultPtr> res, std::string_view shown, const tracing::SpanPtr& span);
  // Waits until libpq has a whole result (or copy data) to hand out.
  core::Error AwaitInput(const core::Context& ctx);
  core::Result<ResultPtr> CollectResults(const core::Context& ctx);
  core::Error ConnError(std::string_view fallback) const;
  core::Error WithContext(const core::Context& ctx, core::Error err) const;
  void Finish();
  // Sends a COPY statement and waits until the server is in the copy state.
  core::Error StartCopy(const core::Context& ctx, std::string_view sql, bool in);
  core::Error RunTxStatement(const core::Context& ctx, std::string_view sql, bool* rolled_back = nullptr);

  PGconn* conn_ = nullptr;
  std::shared_ptr<CancelHandle> cancel_;
  std::string connstr_;
  API api_;
  logger::LoggerPtr log_;
  bool in_tx_ = false;
  std::once_flag close_once_;
  struct Started;
  std::unique_ptr<Started> started_;
};

namespace detail {
// The server's error of a failed result, as a PgError when it has a SQLSTATE.
core::Error ErrorFromResult(const PGresult* r);
}  // namespace detail

// Opens one connection; connstr is key=value or URL text.
core::Result<std::shared_ptr<Conn>> New(const core::Context& ctx, std::string_view connstr, logger::LoggerPtr log);

// The connector over New; a null logger means a silent one.
ConnectorPtr NewConnector(logger::LoggerPtr log);

}  // namespace vvz::pg::connect
