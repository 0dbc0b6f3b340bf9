#include "internal/pg/broadcast/broadcaster.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <set>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "internal/logger/silent/silent.h"
#include "internal/pg/connect/twophase.h"
#include "internal/pg/broadcast/worker.h"
#include "internal/tracing/span.h"

namespace vvz::pg::broadcast {
namespace {

using detail::ReqType;
using detail::Request;
using detail::ResType;
using detail::Response;

// Room in a worker's input queue. A request is queued, not handed over:
// the caller never waits for one worker to wake before the next one gets
// its request, so every group starts at once. Each worker still serves its
// queue in order.
constexpr size_t kInputQueue = 1024;

// How much longer than the workers' own time limit the broadcaster waits
// for their reports on finishing a two-phase commit.
constexpr core::Duration kReportGrace = core::Second * 5;

class broadcaster final : public Broadcaster {
 public:
  broadcaster(ClusterStorePtr cs, Settings s) : cs_(std::move(cs)), s_(std::move(s)) {
    std::tie(life_, cancelLife_) = core::WithCancel(core::Context::Background());
  }
  ~broadcaster() override { Close(); }

  // Reads what was not given and connects every worker.
  core::Error start(const core::Context& ctx);

  void Begin(const core::Context& ctx) override { (void)commandToAll(ctx, request(ctx, ReqType::Begin)); }
  void Close() override;
  core::Error Commit(const core::Context& ctx, bool twoPhase) override;
  void Exec(const core::Context& ctx, std::string_view query, const connect::Args& args) override {
    (void)commandToAll(ctx, request(ctx, ReqType::Exec, query, args));
  }
  QueryResult Query(const core::Context& ctx, std::string_view query, const connect::Args& args) override;
  void SingleExec(const core::Context& ctx, int rgID, std::string_view query, const connect::Args& args) override;
  core::Result<QueryRows> SingleQuery(const core::Context& ctx, int rgID, std::string_view query,
                                      const connect::Args& args) override;
  core::Error SingleStatus(const core::Context& ctx, int rgID) override;
  core::Error Status(const core::Context& ctx) override;
  std::vector<int> GroupIDs() const override {
    std::vector<int> ids;
    for (const auto& [id, listener] : rgListenerNum_) ids.push_back(id);
    return ids;
  }

 private:
  Request request(const core::Context& ctx, ReqType type, std::string_view query = {},
                  const connect::Args& args = {}) {
    Request r{ctx, type, ++seq_, std::nullopt, std::nullopt};
    if (type == ReqType::Exec || type == ReqType::Query) r.execData = detail::ExecData{std::string(query), args};
    return r;
  }
  Request prepareRequest(const core::Context& ctx, ReqType type, const std::string& gid) {
    Request r{ctx, type, ++seq_, std::nullopt, detail::PrepareData{gid}};
    return r;
  }
  // Queues the request for every worker; a full queue waits (within ctx)
  // for its worker. The first failure to queue is returned.
  core::Error commandToAll(const core::Context& ctx, const Request& req);
  core::Error commandToOne(const core::Context& ctx, size_t listener, const Request& req);
  // Every worker idle, so the calling thread may run a query on all
  // groups itself (see Worker::CanRunDirect).
  bool canRunDirect() const;
  // One report per group of the query run from the calling thread.
  std::vector<Response> queryDirect(const core::Context& ctx, const Request& req);
  // The next report of operation seq; reports of operations given up
  // earlier are dropped.
  core::Result<Response> nextReport(const core::Context& ctx, uint64_t seq);
  // One report of operation seq per worker; the context's error, or the
  // failure of the last failed report. Every report read goes to *reports.
  core::Error waitCommandStatuses(const core::Context& ctx, uint64_t seq, std::vector<Response>* reports = nullptr,
                                  bool logFailures = true);
  const size_t* listenerOf(int rgID) const {
    auto it = rgListenerNum_.find(rgID);
    return it == rgListenerNum_.end() ? nullptr : &it->second;
  }
  core::Error unknownGroup(int rgID) const {
    return core::Errorw(ErrUnknownRepGroup, "{} {}", ErrUnknownRepGroup, rgID);
  }
  core::Error commitTwoPhase(const core::Context& ctx);
  core::Error abandonTwoPhase(const core::Context& ctx, const CoordinatorTx& tx, const std::string& gid,
                              const core::Error& cause);
  // Reads the finishing reports of operation seq; the groups whose commit
  // prepared failed or did not answer in time are named in the error.
  core::Error finishReports(const core::Context& fctx, uint64_t seq, const std::string& gid);
  // "two-phase commit %s left prepared on repgroups %s: %w".
  static core::Error leftPrepared(const std::string& gid, const std::vector<int>& groups, const core::Error& cause);

  ClusterStorePtr cs_;
  Settings s_;
  std::shared_ptr<const ClusterData> cldata_;
  RepGroups rgs_;
  std::map<int, size_t> rgListenerNum_;
  std::vector<core::Channel<Request>> listeners_;
  core::Channel<Response> report_;
  std::vector<std::thread> workers_;
  std::vector<std::shared_ptr<detail::Worker>> workerObjs_;  // by listener
  std::atomic<bool> closed_{false};
  core::Context life_ = core::Context::Background();
  core::CancelFunc cancelLife_;
  std::once_flag once_;
  uint64_t seq_ = 0;
};

core::Error broadcaster::start(const core::Context& ctx) {
  auto [cctx, release] = core::WithTimeout(ctx, s_.connectTimeout);
  if (s_.cldata) {
    cldata_ = std::make_shared<const ClusterData>(std::move(*s_.cldata));
  } else {
    auto data = cs_->GetClusterData(cctx);
    if (!data) {
      auto err = core::Errorw(data.error(), "broadcaster get cluster data error: {}", data.error());
      s_.log->Error(err.Text());
      release();
      return err;
    }
    cldata_ = std::make_shared<const ClusterData>(std::move(*data));
  }
  if (s_.rgs) {
    rgs_ = std::move(*s_.rgs);
  } else {
    auto groups = cs_->GetRepGroups(cctx);
    if (!groups) {
      auto err = core::Errorw(groups.error(), "broadcaster get replication groups error: {}", groups.error());
      s_.log->Error(err.Text());
      release();
      return err;
    }
    rgs_ = std::move(*groups);
  }
  s_.cldata.reset();
  s_.rgs.reset();

  report_ = core::Channel<Response>(rgs_.size());
  for (const auto& [id, group] : rgs_) {
    core::Channel<Request> input(kInputQueue);
    auto worker = std::make_shared<detail::Worker>(cs_, cldata_, id, group, s_.log, input, report_, s_.dbName, life_);
    rgListenerNum_[id] = listeners_.size();
    listeners_.push_back(input);
    workerObjs_.push_back(worker);
    try {
      workers_.emplace_back([worker, cctx = cctx] { worker->Run(cctx); });
    } catch (const std::exception& e) {
      listeners_.pop_back();
      workerObjs_.pop_back();
      rgListenerNum_.erase(id);
      release();
      Close();
      return core::Errorf("start broadcaster worker for repgroup {}: {}", id, e.what());
    }
  }

  for (size_t i = 0; i < listeners_.size(); ++i) {
    auto r = report_.Recv(cctx);
    core::Error err = r ? r->err : r.error();
    if (!r || r->resT == ResType::Failure) {
      // Stop the workers still connecting before waiting for them.
      release();
      Close();
      return err;
    }
  }
  release();
  return {};
}

void broadcaster::Close() {
  std::call_once(once_, [this] {
    closed_ = true;
    for (auto& input : listeners_) input.Close();
    cancelLife_();
    for (auto& t : workers_) {
      if (t.joinable()) t.join();
    }
    report_.Close();
  });
}

core::Error broadcaster::commandToOne(const core::Context& ctx, size_t listener, const Request& req) {
  workerObjs_[listener]->Queued();
  auto err = listeners_[listener].Send(ctx, req);
  if (err) workerObjs_[listener]->Unqueued();
  return err == core::ErrChannelClosed ? ErrClosed : err;
}

bool broadcaster::canRunDirect() const {
  if (closed_ || workerObjs_.empty()) return false;
  return std::all_of(workerObjs_.begin(), workerObjs_.end(), [](const auto& w) { return w->CanRunDirect(); });
}

std::vector<Response> broadcaster::queryDirect(const core::Context& ctx, const Request& req) {
  std::vector<detail::Worker*> waiting;
  for (auto& w : workerObjs_) {
    if (w->StartQuery(ctx, *req.execData) && w->Awaiting()) waiting.push_back(w.get());
  }
  // Every server works on it now; wait for the results of all at once.
  // A done context (WakeFd) ends the wait: each FinishQuery then gives its
  // statement the time the connection layer allows after a cancel.
  std::vector<pollfd> fds;
  while (!waiting.empty()) {
    fds.clear();
    for (auto* w : waiting) {
      fds.push_back({w->Direct().Socket(), POLLIN, 0});
      fds.push_back({w->Direct().WakeFd(), POLLIN, 0});
    }
    int rc = poll(fds.data(), fds.size(), -1);
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0) continue;
    bool done = false;
    std::vector<detail::Worker*> still;
    for (size_t i = 0; i < waiting.size(); ++i) {
      if (fds[2 * i + 1].revents) done = true;
      if (!fds[2 * i].revents || !waiting[i]->Direct().ConsumeInput()) still.push_back(waiting[i]);
    }
    if (done) break;
    waiting.swap(still);
  }
  std::vector<Response> out;
  out.reserve(workerObjs_.size());
  for (auto& w : workerObjs_) out.push_back(w->FinishQuery(req.seq));
  return out;
}

core::Error broadcaster::commandToAll(const core::Context& ctx, const Request& req) {
  core::Error first;
  for (size_t i = 0; i < listeners_.size(); ++i) {
    auto err = commandToOne(ctx, i, req);
    if (err && !first) first = err;
  }
  return first;
}

core::Result<Response> broadcaster::nextReport(const core::Context& ctx, uint64_t seq) {
  for (;;) {
    auto r = report_.Recv(ctx);
    if (!r) return core::Fail(r.error() == core::ErrChannelClosed ? ErrClosed : r.error());
    if (r->seq == seq) return r;
  }
}

core::Error broadcaster::waitCommandStatuses(const core::Context& ctx, uint64_t seq, std::vector<Response>* reports,
                                             bool logFailures) {
  core::Error last;
  for (size_t i = 0; i < listeners_.size(); ++i) {
    auto r = nextReport(ctx, seq);
    if (!r) return r.error();
    if (r->resT == ResType::Failure) {
      if (logFailures) s_.log->Error(r->err.Text());
      last = r->err;
    }
    if (reports) reports->push_back(std::move(*r));
  }
  return last;
}

core::Error broadcaster::Status(const core::Context& ctx) {
  auto req = request(ctx, ReqType::Status);
  if (auto err = commandToAll(ctx, req); err == ErrClosed) return err;
  return waitCommandStatuses(ctx, req.seq);
}

QueryResult broadcaster::Query(const core::Context& ctx, std::string_view query, const connect::Args& args) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  auto req = request(sctx, ReqType::Query, query, args);
  std::vector<Response> reports;
  if (canRunDirect()) {
    reports = queryDirect(sctx, req);
    // As when the reports are awaited: a caller that gave up gets no rows.
    if (auto err = sctx.Err()) return {{}, span->SetError(err)};
  } else {
    if (auto err = commandToAll(sctx, req); err == ErrClosed) return {{}, span->SetError(err)};
    for (size_t i = 0; i < listeners_.size(); ++i) {
      auto r = nextReport(sctx, req.seq);
      if (!r) return {{}, span->SetError(r.error())};
      reports.push_back(std::move(*r));
    }
  }
  QueryResult result;
  std::map<int, core::Error> failed;
  for (auto& r : reports) {
    if (r.resT == ResType::Failure) {
      result.Rows[r.rgID] = QueryRows{RowValues{r.err.Text()}};
      failed[r.rgID] = r.err;
    } else {
      result.Rows[r.rgID] = std::move(r.query);
    }
  }
  if (!failed.empty()) {
    std::vector<core::Error> errs;
    for (auto& [id, err] : failed) errs.push_back(err);
    result.Err = span->SetError(errs.size() == 1 ? errs.front() : core::Join(errs));
  }
  return result;
}

void broadcaster::SingleExec(const core::Context& ctx, int rgID, std::string_view query, const connect::Args& args) {
  const size_t* listener = listenerOf(rgID);
  if (!listener) {
    s_.log->Error(unknownGroup(rgID).Text());
    return;
  }
  (void)commandToOne(ctx, *listener, request(ctx, ReqType::Exec, query, args));
}

core::Result<QueryRows> broadcaster::SingleQuery(const core::Context& ctx, int rgID, std::string_view query,
                                                 const connect::Args& args) {
  const size_t* listener = listenerOf(rgID);
  if (!listener) return core::Fail(unknownGroup(rgID));
  auto req = request(ctx, ReqType::Query, query, args);
  if (auto err = commandToOne(ctx, *listener, req); err == ErrClosed) return core::Fail(err);
  auto r = nextReport(ctx, req.seq);
  if (!r) return core::Fail(r.error());
  if (r->resT == ResType::Failure) return core::Fail(r->err);
  return std::move(r->query);
}

core::Error broadcaster::SingleStatus(const core::Context& ctx, int rgID) {
  const size_t* listener = listenerOf(rgID);
  if (!listener) return unknownGroup(rgID);
  auto req = request(ctx, ReqType::Status);
  if (auto err = commandToOne(ctx, *listener, req); err == ErrClosed) return err;
  auto r = nextReport(ctx, req.seq);
  if (!r) return r.error();
  if (r->resT == ResType::Failure) {
    s_.log->Error(r->err.Text());
    return r->err;
  }
  return {};
}

core::Error broadcaster::Commit(const core::Context& ctx, bool twoPhase) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"twophase", twoPhase}});
  if (twoPhase) {
    if (auto err = commitTwoPhase(sctx)) return span->SetError(err);
    return {};
  }
  auto req = request(sctx, ReqType::Commit);
  if (auto err = commandToAll(sctx, req); err == ErrClosed) return span->SetError(err);
  if (auto err = waitCommandStatuses(sctx, req.seq)) return span->SetError(err);
  return {};
}

core::Error broadcaster::commitTwoPhase(const core::Context& ctx) {
  auto coordinator = cs_->GetTwophaseGID(ctx);
  if (!coordinator) return coordinator.error();
  const CoordinatorTx tx = coordinator->first;
  const std::string gid = coordinator->second;
  if (!tx) return core::New("no coordinator transaction");
  struct CloseCoordinator {
    const CoordinatorTx& tx;
    const core::Context& ctx;
    ~CloseCoordinator() {
      auto [cctx, cancel] = core::Detached(ctx, connect::kFinishPreparedTimeout);
      (void)tx->Close(cctx);
      cancel();
    }
  } closeCoordinator{tx, ctx};

  auto prepare = prepareRequest(ctx, ReqType::Prepare, gid);
  if (auto err = commandToAll(ctx, prepare); err == ErrClosed) return err;
  core::Error prepareErr = waitCommandStatuses(ctx, prepare.seq);
  // A caller that gave up before the decision gets no commit.
  if (!prepareErr) prepareErr = ctx.Err();
  if (prepareErr) return abandonTwoPhase(ctx, tx, gid, prepareErr);

  // Every group prepared: the decision is taken. From here on nothing the
  // caller does cuts the commit short; it runs under a context of its own.
  auto [fctx, cancel] = core::Detached(ctx, connect::kFinishPreparedTimeout);
  struct Cancel {
    core::CancelFunc& fn;
    ~Cancel() { fn(); }
  } cancelFinish{cancel};
  if (auto err = tx->Commit(fctx)) {
    // The outcome is unknown; the prepared transactions stay under gid for
    // whoever resolves them.
    s_.log->Errorw("coordinator commit error", "gid", gid, "error", err);
    return err;
  }
  s_.log->Debugw("commit transaction on coordinator", "gid", gid);
  auto finish = prepareRequest(fctx, ReqType::CommitPrepared, gid);
  if (auto err = commandToAll(fctx, finish); err == ErrClosed) return leftPrepared(gid, GroupIDs(), err);
  // The workers give up when fctx ends and then report why; their reports
  // are awaited a little longer than that.
  auto [wctx, cancelWait] = core::Detached(ctx, connect::kFinishPreparedTimeout + kReportGrace);
  auto err = finishReports(wctx, finish.seq, gid);
  cancelWait();
  return err;
}

core::Error broadcaster::finishReports(const core::Context& fctx, uint64_t seq, const std::string& gid) {
  const std::vector<int> ids = GroupIDs();
  std::set<int> waiting(ids.begin(), ids.end());
  std::vector<int> left;
  std::vector<core::Error> errs;
  for (size_t i = 0; i < listeners_.size(); ++i) {
    auto r = nextReport(fctx, seq);
    if (!r) {
      // Out of time: the groups that have not answered may still hold it.
      errs.push_back(r.error());
      left.insert(left.end(), waiting.begin(), waiting.end());
      break;
    }
    waiting.erase(r->rgID);
    if (r->resT == ResType::Failure && r->fresh) {
      s_.log->Error(r->err.Text());
      left.push_back(r->rgID);
      errs.push_back(r->err);
    }
  }
  if (left.empty()) return {};
  std::sort(left.begin(), left.end());
  return leftPrepared(gid, left, errs.size() == 1 ? errs.front() : core::Join(errs));
}

core::Error broadcaster::leftPrepared(const std::string& gid, const std::vector<int>& groups,
                                      const core::Error& cause) {
  std::string ids;
  for (int id : groups) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
  return core::Errorw(cause, "two-phase commit {} left prepared on repgroups {}: {}", gid, ids, cause);
}

core::Error broadcaster::abandonTwoPhase(const core::Context& ctx, const CoordinatorTx& tx, const std::string& gid,
                                         const core::Error& cause) {
  auto [fctx, cancel] = core::Detached(ctx, connect::kFinishPreparedTimeout);
  std::vector<core::Error> errs{cause};
  if (auto err = tx->Rollback(fctx)) {
    // Never committed on the coordinator, the transaction is aborted all
    // the same: the groups' parts are rolled back below.
    s_.log->Errorw("coordinator rollback error", "gid", gid, "error", err);
    errs.push_back(err);
  } else {
    s_.log->Debugw("rollback transaction on coordinator", "gid", gid, "error", cause);
  }
  auto finish = prepareRequest(fctx, ReqType::RollbackPrepared, gid);
  core::Error sendErr = commandToAll(fctx, finish);
  s_.log->Debug("rollback");
  if (sendErr != ErrClosed) {
    std::vector<Response> reports;
    // Groups that failed before report that again, and groups that never
    // prepared have nothing to roll back; only what failed now (a part
    // left prepared) is news.
    auto err = waitCommandStatuses(fctx, finish.seq, &reports, false);
    if (reports.size() < listeners_.size()) errs.push_back(err);  // cut short by the deadline
    for (const auto& r : reports) {
      if (r.resT == ResType::Failure && r.fresh && !core::Is(r.err, ErrNoPreparedTransaction)) {
        s_.log->Error(r.err.Text());
        errs.push_back(r.err);
      }
    }
  }
  cancel();
  return errs.size() == 1 ? errs.front() : core::Join(errs);
}

}  // namespace

Option WithInitTimeout(core::Duration d) {
  return [d](Settings& s) {
    s.connectTimeout = d;
    return core::Error{};
  };
}

Option WithLogger(logger::LoggerPtr log) {
  return [log = std::move(log)](Settings& s) {
    if (!log) return ErrInvalidLogger;
    s.log = log;
    return core::Error{};
  };
}

Option WithRepGroups(std::optional<RepGroups> groups) {
  return [groups = std::move(groups)](Settings& s) {
    if (!groups) return ErrInvalidRepGroups;
    s.rgs = groups;
    return core::Error{};
  };
}

Option WithClusterData(std::optional<ClusterData> data) {
  return [data = std::move(data)](Settings& s) {
    if (!data) return ErrInvalidClusterData;
    s.cldata = data;
    return core::Error{};
  };
}

Option WithDBName(std::string name) {
  return [name = std::move(name)](Settings& s) {
    if (!name.empty()) s.dbName = name;
    return core::Error{};
  };
}

core::Result<BroadcasterPtr> NewBroadcaster(const core::Context& ctx, ClusterStorePtr store,
                                            const std::vector<Option>& options) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  if (!store) return core::Fail(span->SetError(ErrInvalidClusterStore));
  Settings s;
  s.log = logger::silent::New();
  for (const auto& option : options) {
    if (!option) continue;
    if (auto err = option(s)) return core::Fail(span->SetError(err));
  }
  span->AddAttrs({{"database", s.dbName}});
  auto b = std::make_shared<broadcaster>(std::move(store), std::move(s));
  if (auto err = b->start(sctx)) return core::Fail(span->SetError(err));
  return BroadcasterPtr(std::move(b));
}

}  // namespace vvz::pg::broadcast
