#pragma once
// The worker of one replication group: it alone owns the group's
// connection, its open transaction, the identifiers it prepared and its
// first failure, and serves the requests of its input queue one at a time.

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
  connect::TxPtr tx_;
  std::set<std::string> prepared_;
  // Identifiers whose prepare failed in a way that leaves open whether the
  // server prepared them (cancelled, connection lost).
  std::set<std::string> uncertain_;
};

}  // namespace vvz::pg::broadcast::detail
