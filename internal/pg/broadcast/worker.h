#pragma once
// The worker of one replication group: it alone owns the group's
// connection, its open transaction, the identifiers it prepared and its
// first failure, and serves the requests of its input queue one at a time.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "internal/core/channel.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/logger/logger.h"
#include "internal/pg/broadcast/broadcaster.h"
#include "internal/pg/broadcast/store.h"
#include "internal/pg/connect/conn.h"
#include "internal/pg/connect/connect.h"
#include "internal/pg/connect/twophase.h"

namespace vvz::pg::broadcast::detail {

enum class ReqType : int {
  Begin = 1,
  Commit = 2,
  Exec = 3,
  Prepare = 4,
  CommitPrepared = 5,
  RollbackPrepared = 6,
  Status = 7,
  Query = 8,
};

enum class ResType : int { Success = 1, Failure = 2 };

struct ExecData {
  std::string query;
  connect::Args args;
};

struct PrepareData {
  std::string txID;
};

struct Request {
  core::Context ctx;  // the caller's; the statement runs under it
  ReqType reqT;
  // The operation this request belongs to; its report carries it back, so
  // reports of an operation given up earlier are told apart.
  uint64_t seq = 0;
  std::optional<ExecData> execData;
  std::optional<PrepareData> prepareData;
};

struct Response {
  ResType resT = ResType::Success;
  int rgID = 0;
  core::Error err;
  QueryRows query;
  uint64_t seq = 0;
  // The failure arose from this very request (not an earlier one kept).
  bool fresh = false;
};

class Worker {
 public:
  // reportCtx bounds the delivery of reports; the broadcaster ends it when
  // it closes, so no worker waits on a report nobody reads.
  Worker(ClusterStorePtr cs, std::shared_ptr<const ClusterData> cldata, int rgID, RepGroup rgData,
         logger::LoggerPtr log, core::Channel<Request> input, core::Channel<Response> output, std::string dbName,
         core::Context reportCtx);

  // Connects, reports, then serves requests until the input queue closes.
  void Run(const core::Context& connectCtx);

  // Requests queued and not yet done; the broadcaster counts one up before
  // it queues a request, the worker counts it down once it is done.
  void Queued() { pending_.fetch_add(1, std::memory_order_relaxed); }
  void Unqueued() { pending_.fetch_sub(1, std::memory_order_release); }

  // The direct path: while the worker is idle (every request queued so far
  // done, and only the broadcaster's one caller queues more), that caller
  // may run a query on the group's connection itself, one thread waiting
  // on every group at once, with the same outcome as a queued Query.
  bool CanRunDirect() const { return direct_ != nullptr && pending_.load(std::memory_order_acquire) == 0; }
  // Sends the query; false when the group's kept failure is the answer.
  bool StartQuery(const core::Context& ctx, const ExecData& query);
  // While true, the results are awaited on Direct()'s Socket() and WakeFd().
  bool Awaiting() const { return directStarted_ && direct_->Pending(); }
  connect::Conn& Direct() { return *direct_; }
  // The report of the query (or of the kept failure that refused it).
  Response FinishQuery(uint64_t seq);

 private:
  void handle(Request& req);
  void onBegin(const Request& req);
  void onExec(const Request& req);
  void onStatus(const Request& req);
  void onQuery(const Request& req);
  void onCommit(const Request& req);
  void onPrepare(const Request& req);
  void onFinishPrepared(const Request& req, bool commit);
  // Commit or rollback prepared of gid, reconnecting to the group while
  // the connection is what fails and ctx allows.
  core::Error finishPrepared(const core::Context& ctx, const std::string& gid, connect::PreparedAction action);

  void report(const Request& req, ResType type, bool fresh = false, QueryRows rows = {});
  Response response(uint64_t seq, ResType type, bool fresh = false, QueryRows rows = {}) const;
  // The report of a query that ran (rows read, or the failure kept).
  Response queryOutcome(uint64_t seq, core::Result<connect::RowsPtr> rows, const tracing::SpanPtr& span);
  void setConnection(connect::ConnectPtr conn);
  void reportFailure(const Request& req, bool fresh) { report(req, ResType::Failure, fresh); }
  // Sets the sticky failure "repgroup %d: %s: %w" (stage given) or
  // "repgroup %d: %w".
  void fail(const core::Error& cause, std::string_view stage, bool log = true);
  void rollbackOpenTx(const core::Context& ctx);
  void closeConnection();

  ClusterStorePtr cs_;
  std::shared_ptr<const ClusterData> cldata_;
  int rgID_;
  RepGroup rgData_;
  logger::LoggerPtr log_;
  core::Channel<Request> input_;
  core::Channel<Response> output_;
  std::string dbName_;
  core::Context reportCtx_;

  core::Error procErr_;
  connect::ConnectPtr conn_;
  connect::DML* dml_ = nullptr;
  // conn_ as the library connection, when it is one (the direct path).
  connect::Conn* direct_ = nullptr;
  std::atomic<int> pending_{0};
  bool directStarted_ = false;
  connect::TxPtr tx_;
  std::set<std::string> prepared_;
  // Identifiers whose prepare failed in a way that leaves open whether the
  // server prepared them (cancelled, connection lost).
  std::set<std::string> uncertain_;
};

}  // namespace vvz::pg::broadcast::detail
