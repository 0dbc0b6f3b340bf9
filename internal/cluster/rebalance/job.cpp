/*
 * Carries a partition move or a table copy over logical replication between two PostgreSQL
 * sessions, one on the source and one on the destination. Exec runs the steps in a fixed order and
 * stops at the first error, which leads to rwcleanup. The steps share state_, which tells the
 * cleanup what to undo, and lastUpdate_, the clock that the waits measure from. The write block on
 * the source is tied to a counter, mark_: blockWrites raises it in a replicated row and
 * waitFullSync looks for the new value on the destination. A move whose commit can be retried
 * lifts the block and re-enters the two catch-up waits from inside committing.
 */
#include "internal/cluster/rebalance/job.h"

#include <mutex>
#include <utility>

#include "internal/core/format.h"
#include "internal/pg/connect/errors.h"
#include "internal/pg/quote.h"
#include "internal/pg/redact.h"

namespace vvz::cluster::rebalance {
namespace {

// Commits of every job in the process, one at a time.
std::mutex& CommitLock() {
  // A function-local static is initialised once, on first use, even when several threads get here
  // together.
  static std::mutex mu;
  return mu;
}

// Bounds both the wait loops and the first lag read: with connections that keep dropping, a
// statement is tried four times, the first time and once after each of three reconnects.
constexpr int kReconnects = 3;

}  // namespace

bool CheckRebalanceStucked(core::Duration sinceStateBegan, core::Duration stuckAfter, int64_t startLag, int64_t lag) {
  // Both conditions are needed. With a limit of 60 s and a starting lag of 5 MB, a lag of 5 MB
  // after 61 s is stuck, 4 MB after 61 s is not, and nothing is stuck at exactly 60 s.
  return sinceStateBegan > stuckAfter && lag >= startLag;
}

// The statements below spell this pattern out themselves, so a change of the name has to be made
// in them as well.
std::string CopyObjectName(int workerID) { return fmt::format("korvane_copy_{}", workerID); }

Job::Job(int workerID, logger::LoggerPtr log, pg::connect::ConnectorPtr connector, Task task)
    : workerID_(workerID),
      log_(std::move(log)),
      connector_(std::move(connector)),
      task_(std::move(task)),
      lastUpdate_(std::chrono::steady_clock::now()) {
  // The clock count keeps the key apart from the marks of earlier jobs with the same worker and
  // groups. Worker 3 moving from group 1 to group 2 gets "3-1-2-" and the count. The body reads
  // task_ because the parameter has been moved from.
  markKey_ = fmt::format("{}-{}-{}-{}", workerID_, task_.SrcRgid, task_.DstRgid,
                         std::chrono::system_clock::now().time_since_epoch().count());
}

std::string Job::calcTabname() const {
  switch (task_.Kind) {
    case TaskKind::Move:
      // Partition 7 of table orders gives "orders_7".
      return fmt::format("{}_{}", task_.TableName, task_.Pnum);
    case TaskKind::Copy:
      return task_.TableName;
  }
  // Reached only for a kind outside the enumerators above; prepareSettings turns such a task away
  // before a relation name is used.
  return "";
}

std::string Job::parentName() const { return QualifiedName(task_.Schema, task_.TableName); }
std::string Job::tabQualified() const { return QualifiedName(task_.Schema, calcTabname()); }

std::vector<std::pair<std::string, std::string>> Job::movedTables() const {
  std::vector<std::pair<std::string, std::string>> out{{task_.Schema, task_.TableName}};
  // For a copy the colocated tables are ignored, so the result is the task's table alone.
  if (task_.Kind == TaskKind::Move) out.insert(out.end(), task_.Colocated.begin(), task_.Colocated.end());
  return out;
}

std::vector<std::string> Job::Relations() const {
  // A move of partition 7 of orders with items colocated yields the qualified orders_7 and
  // items_7; a copy yields just its table. There is at least one entry, which the publication's
  // table list relies on.
  if (task_.Kind != TaskKind::Move) return {tabQualified()};
  std::vector<std::string> out;
  for (const auto& [schema, table] : movedTables())
    out.push_back(QualifiedName(schema, fmt::format("{}_{}", table, task_.Pnum)));
  return out;
}

// Hands the error back unchanged, so that callers can wrap the call inside an error expression. It
// warns when the error has no server code, or has 57014, PostgreSQL's code for a cancelled query;
// other server errors count as an answer.
core::Error Job::onGroup(int rgid, core::Error err) {
  if (err && (pg::connect::GetPgErrorCode(err).empty() || pg::connect::GetPgErrorCode(err) == "57014"))
    log_->Warnw("replication group does not answer", "rgid", rgid, "error", err);
  return err;
}

core::Error Job::setState(const char* state) {
  // The state changes before the hook runs: if the hook fails, the cleanup already sees the new
  // state. Restarting lastUpdate_ is what makes the stuck check and the catch-up limit count from
  // the entry into the state.
  state_ = state;
  lastUpdate_ = std::chrono::steady_clock::now();
  if (hook_) return hook_(state_);
  return {};
}

core::Error Job::Exec(const core::Context& ctx) {
  // Replaces the member, so the messages of the later steps and of the cleanup carry these fields
  // too.
  log_ = log_->With("table", task_.TableName, "partition num", task_.Pnum, "source rgid", task_.SrcRgid, "dest rgid",
                    task_.DstRgid, "kind", std::string(KindName(task_.Kind)));
  log_->Debugf("state: {}", state_);
  using Step = core::Error (Job::*)(const core::Context&);
  // The order is binding: each step uses what the earlier ones set up, and a retried commit goes
  // back to the waits within committing, not through this table.
  const Step steps[] = {&Job::initConnects,       &Job::prepareSettings, &Job::waitInitCopy,
                        &Job::waitInitialCatchup, &Job::waitFullSync,    &Job::committing};
  core::Error result;
  for (Step step : steps) {
    if (auto err = (this->*step)(ctx)) {
      // Once the command is cancelled the cleanup gets a few seconds: a
      // group that does not answer is not waited for, the cleanup command
      // removes what is left there.
      auto [cctx, cancel] =
          core::Detached(ctx, ctx.Done() ? timings_.cancelledCleanupTimeout : timings_.cleanupTimeout);
      auto cerr = rwcleanup(cctx);
      cancel();
      // An error of the cleanup takes the place of the step's error in the result.
      if (cerr) {
        log_->Warnw("cleanup failed", "error", cerr);
        result = cerr;
      } else {
        result = err;
      }
      break;
    }
    log_->Debugf("state: {}", state_);
  }
  // Closes the sessions after a successful run. After a failure rwcleanup has already closed them
  // and this finds nothing to do.
  freeConns(ctx);
  return result;
}

namespace {
// The options are appended in the keyword=value form, hence the separating space. An empty string
// is passed on as it is, not turned into a string of options alone.
std::string WithConnOptions(const std::string& connstr) {
  return connstr.empty() ? connstr : connstr + " " + kJobConnOptions;
}
}  // namespace

// The state stays Idle until both sessions are open. If the second connect fails, the cleanup
// therefore has nothing to undo and only closes the first.
core::Error Job::initConnects(const core::Context& ctx) {
  auto src = connector_->Connect(ctx, WithConnOptions(task_.srcConnstr));
  if (!src) {
    log_->Errorf("failed to connect to source: {}", src.error());
    return src.error();
  }
  srcConn_ = *src;
  auto dst = connector_->Connect(ctx, WithConnOptions(task_.dstConnstr));
  if (!dst) {
    log_->Errorf("failed to connect to destination: {}", dst.error());
    return dst.error();
  }
  dstConn_ = *dst;
  return setState(kStateConnsEstablished);
}

core::Error Job::prepareSettings(const core::Context& ctx) {
  // With session_replication_role set to replica, ordinary triggers and foreign key checks do not
  // fire for what these sessions write.
  const std::pair<const char*, const char*> settings[] = {
      {"korvane.broadcast_ddl", "off"}, {"session_replication_role", "replica"}, {"korvane.sync_schema", "off"}};
  for (const auto& [name, value] : settings) {
    const std::string sql = fmt::format("set session {} to {}", name, value);
    for (auto* conn : {dstConn_.get(), srcConn_.get()}) {
      if (auto err = conn->Exec(ctx, sql)) {
        auto e = core::Errorw(err, "set {} to {} error: {}", name, value, err);
        log_->Error(e);
        return e;
      }
    }
  }
  switch (task_.Kind) {
    case TaskKind::Move:
      // The relations have to exist on the destination before the subscription is created, because
      // logical replication does not create tables.
      for (const auto& [schema, table] : movedTables()) {
        if (auto err = dstConn_->Exec(ctx, "select korvane.part_create($1::regclass,$2,$3)",
                                      {QualifiedName(schema, table), task_.Pnum, task_.DstRgid})) {
          auto e = core::Errorw(err, "dst part creation failed: {}", err);
          log_->Error(e);
          return e;
        }
      }
      break;
    case TaskKind::Copy: {
      const std::string name = parentName();
      // Unlike the session settings above this is a property of the table, so it holds for the
      // subscription's workers too. committing enables the triggers again.
      if (auto err = dstConn_->Exec(ctx, fmt::format("ALTER TABLE {} DISABLE TRIGGER user", name))) {
        auto e = core::Errorw(err, "disable triggers for {} error: {}", name, err);
        log_->Error(e);
        return e;
      }
      // The initial copy adds rows to whatever the table holds, so rows left in it would collide
      // with the copied ones or appear twice.
      if (auto err = dstConn_->Exec(ctx, fmt::format("TRUNCATE {}", name))) {
        auto e = core::Errorw(err, "truncate {} on dest error: {}", name, err);
        log_->Error(e);
        return e;
      }
      break;
    }
    default: {
      auto e = core::Errorf("unsupported task kind {}", static_cast<int>(task_.Kind));
      log_->Error(e);
      return e;
    }
  }
  // The job's mark travels with the relation (see waitFullSync).
  if (auto err = srcConn_->Exec(ctx, "insert into korvane_internal.move_marks (job) values ($1)", {markKey_})) {
    auto e = core::Errorw(err, "pub creation failed: {}", err);
    log_->Error(e);
    return e;
  }
  // For a move of orders_7 and items_7 the list becomes both qualified names, then the marks table
  // with its filter. The filter belongs to the marks table only and keeps the marks of other jobs
  // out. The row was inserted beforehand so that the initial copy brings it over and the update
  // made in blockWrites finds it on the destination.
  std::string relations;
  for (const auto& r : Relations()) relations += (relations.empty() ? "" : ", ") + r;
  relations += fmt::format(", korvane_internal.move_marks where (job = {})", pg::QL(markKey_));
  // The publication has to be there before the subscription that reads it. The subscription by
  // default creates a slot of its own name on the source, and readLag finds the slot by that name.
  if (auto err = srcConn_->Exec(ctx, fmt::format("create publication korvane_copy_{} for table {}", workerID_,
                                                 relations))) {
    auto e = core::Errorw(err, "pub creation failed: {}", err);
    log_->Error(e);
    return e;
  }
  // The statement carries the source's credentials: the connection masks
  // them wherever it shows the statement, and so does this message.
  if (auto err = dstConn_->Exec(
          ctx, fmt::format("create subscription korvane_copy_{} connection {} publication korvane_copy_{} with "
                           "(synchronous_commit=off)",
                           workerID_, pg::QL(task_.srcConnstr), workerID_))) {
    auto e = core::Errorw(err, "sub creation failed: {}", pg::RedactStatement(err.Text()));
    log_->Error(e);
    return e;
  }
  // A failure before this point leaves the state at ConnsEstablished, which the cleanup does not
  // skip, so a setup that got only halfway is handled too.
  return setState(kStateWaitInitCopy);
}

// Lets the retry loops tell a lost connection, worth another try, from a statement that failed on
// a live one.
bool Job::connectionsOk() const {
  return srcConn_ && dstConn_ && !srcConn_->IsClosed() && !dstConn_->IsClosed();
}

// Opens only the side that is missing or closed. A session that is still alive is kept, which
// matters for the source, whose session guards the write block.
core::Error Job::reconnect(const core::Context& ctx) {
  log_->Debug("reconnecting...");
  if (!srcConn_ || srcConn_->IsClosed()) {
    auto c = connector_->Connect(ctx, WithConnOptions(task_.srcConnstr));
    if (!c) {
      auto e = core::Errorw(onGroup(task_.SrcRgid, c.error()), "failed to reconnect to src: {}", c.error());
      log_->Error(e);
      return e;
    }
    srcConn_ = *c;
  }
  if (!dstConn_ || dstConn_->IsClosed()) {
    auto c = connector_->Connect(ctx, WithConnOptions(task_.dstConnstr));
    if (!c) {
      auto e = core::Errorw(onGroup(task_.DstRgid, c.error()), "failed to reconnect to dst: {}", c.error());
      log_->Error(e);
      return e;
    }
    dstConn_ = *c;
  }
  return {};
}

core::Error Job::stateWork(const core::Context& ctx, const Tact& tact, int maxReconnectAttempts,
                           core::Duration poll) {
  // Counts over the whole wait: a successful poll in between does not set it back to zero.
  int reconnects = 0;
  for (;;) {
    auto done = tact(ctx);
    if (!done) {
      // An error is final when both connections are alive, since repeating the statement on them
      // is not expected to help, or when the reconnects are used up. Otherwise the tact is
      // repeated at once, without the poll pause, so a tact must tolerate being run again from its
      // start.
      if (reconnects >= maxReconnectAttempts || connectionsOk()) return done.error();
      if (auto err = reconnect(ctx)) return err;
      ++reconnects;
      continue;
    }
    if (*done) {
      log_->Debugw("current state", "state", state_);
      return {};
    }
    // Sleep fails when the context ends, which is how a cancelled caller gets out of the wait.
    if (auto err = ctx.Sleep(poll)) {
      log_->Error(err);
      return err;
    }
  }
}

core::Error Job::waitInitCopy(const core::Context& ctx) {
  const std::string sql = fmt::format("select korvane.is_subscription_ready('korvane_copy_{}')", workerID_);
  return stateWork(
      ctx,
      [&](const core::Context& c) -> core::Result<bool> {
        // The timeout covers a single poll, not the wait, which can last as long as the initial
        // copy takes.
        auto [tctx, cancel] = core::WithTimeout(c, timings_.tactTimeout);
        bool ready = false;
        auto err = dstConn_ ? dstConn_->Get(tctx, ready, sql) : core::New("no destination connection");
        cancel();
        if (err) {
          auto e = core::Errorw(onGroup(task_.DstRgid, err), "is_subscription_ready error: {}", err);
          log_->Error(e);
          return core::Fail(e);
        }
        if (!ready) return false;
        // Entering the state here starts the clock against which waitInitialCatchup judges whether
        // the job is stuck.
        if (auto herr = setState(kStateWaitInitialCatchup)) return core::Fail(herr);
        return true;
      },
      kReconnects, timings_.poll);
}

// The result is in bytes of WAL between the source's current position and what the subscriber has
// confirmed as flushed. Positions 0/3000000 and 0/2F00000 give 0x100000, exactly
// kMaxLagBeforeBlock, which is still low enough to block writes.
core::Result<int64_t> Job::readLag(const core::Context& ctx) {
  if (!srcConn_) return core::Fail(core::New("no source connection"));
  int64_t lag = 0;
  auto err = srcConn_->Get(
      ctx, lag,
      fmt::format("select pg_current_wal_lsn() - confirmed_flush_lsn from pg_replication_slots where slot_name='korvane_copy_{}'",
                  workerID_));
  if (err) return core::Fail(err);
  return lag;
}

core::Error Job::waitInitialCatchup(const core::Context& ctx) {
  for (int reconnects = 0;; ++reconnects) {
    auto lag = readLag(ctx);
    if (lag) {
      // The baseline for the stuck check. It is read anew each time the job returns here after a
      // commit given up, so an earlier round does not count against the new one.
      startLag_ = *lag;
      break;
    }
    // Same rule as in stateWork: only a lost connection earns another attempt.
    if (connectionsOk() || reconnects >= kReconnects) {
      auto e = core::Errorw(lag.error(), "get replica lag error: {}", lag.error());
      log_->Error(e);
      return e;
    }
    if (auto err = reconnect(ctx)) {
      auto e = core::Errorw(err, "get replica lag error: {}", err);
      log_->Error(e);
      return e;
    }
  }
  return stateWork(
      ctx,
      [&](const core::Context& c) -> core::Result<bool> {
        auto [tctx, cancel] = core::WithTimeout(c, timings_.tactTimeout);
        auto lag = readLag(tctx);
        if (!lag) {
          cancel();
          auto e = core::Errorw(onGroup(task_.SrcRgid, lag.error()), "get replica lag error: {}", lag.error());
          log_->Error(e);
          return core::Fail(e);
        }
        const auto since = std::chrono::steady_clock::now() - lastUpdate_;
        // Three outcomes, with the default timings and a starting lag of 50 MB: at 1 MiB or less
        // writes are blocked at once; at 20 MB the wait goes on however long it takes; at 60 MB
        // after 61 s writes are blocked anyway, since the lag may not shrink while they continue.
        if (CheckRebalanceStucked(core::Duration(since), timings_.stuckAfter, startLag_,
                                  *lag)) {
          log_->Debug("rebalance works for too long, acquiring lock...");
        } else if (*lag > kMaxLagBeforeBlock) {
          cancel();
          return false;
        }
        if (auto err = openGroupSessions(tctx)) {
          cancel();
          return core::Fail(err);
        }
        // On failure some relations may already be protected. The state has not changed yet, and
        // the cleanup's allowWrites goes through all of them.
        if (auto err = blockWrites(tctx)) {
          cancel();
          return core::Fail(err);
        }
        std::string lsn;
        if (auto err = srcConn_->Get(tctx, lsn, "select pg_current_wal_lsn()::text")) {
          cancel();
          auto e = core::Errorw(err, "failed to get sync lsn: {}", err);
          log_->Error(e);
          return core::Fail(e);
        }
        cancel();
        syncLSN_ = lsn;
        // catchUpWait is measured from this moment, after the block is complete, not from its
        // first statement.
        if (auto herr = setState(kStateWaitFullSync)) return core::Fail(herr);
        return true;
      },
      kReconnects, timings_.poll);
}

core::Error Job::waitFullSync(const core::Context& ctx) {
  return stateWork(
      ctx,
      [&](const core::Context& c) -> core::Result<bool> {
        auto [tctx, cancel] = core::WithTimeout(c, timings_.tactTimeout);
        // The destination applied the mark bumped after the block: it
        // holds every row written before it. The slot's confirmed
        // position would say the same only once the destination flushed
        // its WAL and reported back, a second or more later.
        int64_t applied = 0;
        auto err = dstConn_ ? dstConn_->Get(tctx, applied,
                                            "select coalesce((select n from korvane_internal.move_marks where job = $1), 0)",
                                            {markKey_})
                            : core::New("no destination connection");
        if (err) {
          cancel();
          auto e = core::Errorw(onGroup(task_.DstRgid, err), "calc lag error: {}", err);
          log_->Error(e);
          return core::Fail(e);
        }
        // After the second block mark_ is 2: a destination that still shows 1 has a lag of 1 and
        // is polled again, and one that shows 2 is done. A missing row reads as 0 and so also
        // counts as behind.
        const int64_t lag = mark_ - applied;
        // Cleared on every poll, so that the expiry of an earlier round does not reach the next
        // committing.
        catchUpExpired_ = false;
        if (lag > 0) {
          cancel();
          // Writes are not refused for long: the commit is tried later.
          if (task_.Kind == TaskKind::Move &&
              core::Duration(std::chrono::steady_clock::now() - lastUpdate_) > timings_.catchUpWait) {
            catchUpExpired_ = true;
            // Ends the wait without entering Committing: the state stays WaitFullSync, and
            // committing sees the flag and takes its retry path without trying the commit. A copy
            // has no such limit and keeps polling.
            return true;
          }
          return false;
        }
        // A copy drops its replication here; a move keeps it until its
        // commit is made, so that a commit given up can catch up again.
        if (task_.Kind != TaskKind::Move) {
          if (auto derr = dropReplication(tctx)) {
            cancel();
            return core::Fail(derr);
          }
        }
        cancel();
        if (auto herr = setState(kStateCommitting)) return core::Fail(herr);
        return true;
      },
      kReconnects, timings_.fullSyncPoll);
}

// The commit runs on the destination's session and reaches every group
// from there: its connections are made before writes are blocked.
core::Error Job::openGroupSessions(const core::Context& ctx) {
  if (task_.Kind != TaskKind::Move) return {};
  // 42883 is PostgreSQL's undefined_function. Any other error fails the step while writes are
  // still allowed.
  if (auto err = dstConn_->Exec(ctx, "select korvane.open_group_sessions()")) {
    // An extension older than the tool: its commit connects as it goes.
    if (pg::connect::GetPgErrorCode(err) == "42883") {
      log_->Debugw("the destination cannot open its sessions ahead of the commit", "error", err);
      return {};
    }
    auto e = core::Errorw(onGroup(task_.DstRgid, err), "failed to connect the destination to every group: {}", err);
    log_->Error(e);
    return e;
  }
  return {};
}

core::Error Job::blockWrites(const core::Context& ctx) {
  // Writers commit asynchronously: a commit made just before the block
  // can still be in the source's WAL buffers, past the position written so
  // far, and would be missed by a wait for that position. The block is
  // committed with a flush of the WAL, which writes every commit before
  // it, so the position read next lies past all of them.
  if (auto err = srcConn_->Exec(ctx, "set session synchronous_commit to local")) {
    auto e = core::Errorw(onGroup(task_.SrcRgid, err), "failed to block writes: {}", err);
    log_->Error(e);
    return e;
  }
  // The guard is taken before the protection of the same relation, so a move's block does not
  // exist unguarded even for a moment. A copy's block is set without a guard.
  for (const auto& rel : Relations()) {
    // The source session guards the block while the job lives: a block
    // nobody guards is lifted by the node daemon.
    if (task_.Kind == TaskKind::Move) {
      if (auto err = srcConn_->Exec(ctx, "select korvane.move_guard($1::regclass)", {rel})) {
        auto e = core::Errorw(onGroup(task_.SrcRgid, err), "failed to block writes: {}", err);
        log_->Error(e);
        return e;
      }
    }
    if (auto err = srcConn_->Exec(ctx, "select korvane.write_protection_on($1::regclass)", {rel})) {
      auto e = core::Errorw(onGroup(task_.SrcRgid, err), "failed to block writes: {}", err);
      log_->Error(e);
      return e;
    }
  }
  // Committed after every write to the relations: once the destination
  // applied it, it holds them all.
  if (auto err = srcConn_->Exec(ctx, "update korvane_internal.move_marks set n = $2 where job = $1",
                                {markKey_, mark_ + 1})) {
    auto e = core::Errorw(onGroup(task_.SrcRgid, err), "failed to block writes: {}", err);
    log_->Error(e);
    return e;
  }
  // Raised only after the source row was updated, so a failed update leaves the number for the
  // next attempt. The first block writes 1 and one after a commit given up writes 2, so a mark
  // applied in an earlier round cannot pass for the current one.
  ++mark_;
  return {};
}

// Needs an open source session. A failure on one relation does not keep the others blocked: the
// loop goes on and the last error is returned.
core::Error Job::allowWrites(const core::Context& ctx) {
  core::Error last;
  for (const auto& rel : Relations()) {
    // After a commit the source's relation is gone: nothing to lift.
    if (auto err = srcConn_->Exec(
            ctx, "select korvane.write_protection_off(r) from to_regclass($1) r where r is not null", {rel}))
      last = onGroup(task_.SrcRgid, err);
  }
  return last;
}

core::Error Job::dropReplication(const core::Context& ctx) {
  // The subscription goes first: dropping it also removes its slot on the source, and nothing
  // reads the publication afterwards.
  if (auto err = dstConn_->Exec(ctx, fmt::format("drop subscription korvane_copy_{}", workerID_))) {
    auto e = core::Errorw(onGroup(task_.DstRgid, err), "drop subscription error: {}", err);
    log_->Error(e);
    return e;
  }
  if (auto err = srcConn_->Exec(ctx, fmt::format("drop publication korvane_copy_{}", workerID_))) {
    auto e = core::Errorw(onGroup(task_.SrcRgid, err), "drop publication error: {}", err);
    log_->Error(e);
    return e;
  }
  dropMarks(ctx);
  return {};
}

// Best effort: the cleanup of the service removes every mark left.
void Job::dropMarks(const core::Context& ctx) {
  // The row is deleted on both sides because, with the subscription gone, a delete on the source
  // no longer reaches the destination.
  for (auto* conn : {srcConn_.get(), dstConn_.get()}) {
    if (!conn) continue;
    if (auto err = conn->Exec(ctx, "delete from korvane_internal.move_marks where job = $1", {markKey_}))
      log_->Debugw("the job's mark is left for the cleanup", "error", err);
  }
}

// One statement, so one transaction: every moved table of the job becomes
// final at once, or none does.
core::Error Job::commitMove(const core::Context& ctx, bool& retry) {
  retry = false;
  std::string sql = "select ";
  pg::connect::Args args;
  // The default of 3 s becomes "3000 milliseconds", which the statement casts to an interval.
  const std::string wait = fmt::format("{} milliseconds", timings_.commitWait.Milliseconds());
  // Number of the next placeholder. Each table takes five: the first call uses $1 to $5, a second
  // one $6 to $10, and args is filled in the same order.
  int n = 1;
  for (const auto& [schema, table] : movedTables()) {
    sql += fmt::format("{}korvane.part_moved(${}::regclass,${},${},${},${}::interval)", n == 1 ? "" : ", ", n, n + 1,
                       n + 2, n + 3, n + 4);
    for (auto& v : pg::connect::Args{QualifiedName(schema, table), task_.Pnum, task_.SrcRgid, task_.DstRgid, wait})
      args.push_back(v);
    n += 5;
  }
  auto err = dstConn_->Exec(ctx, sql, args);
  if (!err) return {};
  // The codes tested next are PostgreSQL's lock_not_available, object_not_in_prerequisite_state
  // and deadlock_detected.
  const std::string code = pg::connect::GetPgErrorCode(err);
  // Locks not granted in time, or a block that is no longer there: the
  // transaction was rolled back, nothing moved.
  if (code == "55P03" || code == "55000" || code == "40P01") {
    retry = true;
    return err;
  }
  // An error without a server code, such as a lost connection, may have struck after the server
  // committed. rwcleanup then leaves the destination's partitions alone, since they may be the
  // only current ones.
  commitUnknown_ = code.empty();
  // Called for its warning only.
  onGroup(task_.DstRgid, err);
  return err;
}

core::Error Job::committing(const core::Context& ctx) {
  switch (task_.Kind) {
    case TaskKind::Move: {
      bool retry = false;
      core::Error err;
      if (catchUpExpired_) {
        retry = true;
        err = core::Errorf("the destination did not receive the last rows within {} of the block",
                           timings_.catchUpWait);
      } else {
        // Held for the commit statement alone. The retry below calls committing again on the same
        // thread, and std::mutex is not recursive, so a wider scope would deadlock; it would also
        // keep other jobs waiting through the pause.
        std::lock_guard lock(CommitLock());
        err = commitMove(ctx, retry);
      }
      if (!err) break;
      // With commitAttempts at 10, nine failures are followed by a retry and the tenth fails the
      // job. This also bounds the depth of the recursion below. An error that is not retryable
      // fails the job at once.
      if (!retry || commitsGivenUp_ + 1 >= timings_.commitAttempts) {
        auto e = core::Errorw(err, "failed to commit partmove task: {}", err);
        log_->Error(e);
        return e;
      }
      // Writes are not refused for longer than the commit may wait: lift
      // the block, let the subscription catch up and try again.
      ++commitsGivenUp_;
      log_->Warnw("the move could not be committed while writes were blocked; writes are allowed again and the "
                  "commit is tried later",
                  "attempt", commitsGivenUp_, "error", err);
      if (auto aerr = allowWrites(ctx)) {
        auto e = core::Errorw(aerr, "failed to allow writes: {}", aerr);
        log_->Error(e);
        return e;
      }
      if (auto serr = ctx.Sleep(timings_.commitRetryPause)) {
        log_->Error(serr);
        return serr;
      }
      // The waits are called directly here, so the state has to be set back by hand. That also
      // restarts the clock for the stuck check, which would otherwise include the earlier round.
      if (auto herr = setState(kStateWaitInitialCatchup)) return herr;
      if (auto werr = waitInitialCatchup(ctx)) return werr;
      if (auto werr = waitFullSync(ctx)) return werr;
      return committing(ctx);
    }
    case TaskKind::Copy: {
      // Unlike for a move, the lock is kept through all the statements of the copy's commit.
      std::lock_guard lock(CommitLock());
      if (auto err = dstConn_->Exec(ctx, fmt::format("alter table {}.{} enable trigger user", pg::QI(task_.Schema),
                                                     pg::QI(task_.TableName)))) {
        auto e = core::Errorw(err, "failed to enable table triggers on dst: {}", err);
        log_->Error(e);
        return e;
      }
      // This text travels as the parameter of execute_sql, which is called once for each row of
      // korvane.repgroups in id order. The table name is therefore embedded as a quoted literal.
      const std::string inner =
          fmt::format("select korvane.recreate_global_table_objects({}::regclass, false)", pg::QL(parentName()));
      if (auto err = dstConn_->Exec(
              ctx, "select korvane.execute_sql(id, $1) from korvane.repgroups order by id", {inner})) {
        auto e = core::Errorw(err, "failed to recreate global table objects for table {}.{} on dst: {}",
                              pg::QI(task_.Schema), pg::QI(task_.TableName), err);
        log_->Error(e);
        return e;
      }
      // Comes last, so that writers stay blocked until the triggers and the global objects are in
      // place.
      if (auto err = srcConn_->Exec(ctx, "select korvane.write_protection_off($1::regclass)", {tabQualified()})) {
        auto e = core::Errorw(err, "failed to allow writes: {}", err);
        log_->Error(e);
        return e;
      }
      return setState(kStateComplete);
    }
    default:
      return core::Errorf("unsupported task kind {}", static_cast<int>(task_.Kind));
  }
  // The move is final; its replication is no longer needed. What cannot be
  // dropped now is dropped by the next cleanup.
  if (auto err = setState(kStateComplete)) return err;
  if (auto err = dropReplication(ctx)) {
    log_->Warnw("the move is committed but its replication is left for the cleanup", "error", err);
    // The error still reaches the caller of Exec, although the move itself stands.
    return core::Errorw(err, "failed to drop the replication of a committed move: {}", err);
  }
  return {};
}

core::Error Job::rwcleanup(const core::Context& ctx) {
  core::Error last;
  // Closes the connections on every way out of this function, including the early returns.
  struct Free {
    Job* j;
    const core::Context& c;
    ~Free() { j->freeConns(c); }
  } free{this, ctx};
  // In Idle nothing has been made yet, and in Complete the result must stay.
  if (state_ == kStateIdle || state_ == kStateComplete) return {};
  if (task_.Kind != TaskKind::Move && task_.Kind != TaskKind::Copy) {
    auto e = core::New("cleanup: failed to perform cleanup after task of unknown type");
    log_->Error(e);
    return e;
  }
  // Writers wait for this first.
  if (srcConn_) {
    if (auto err = allowWrites(ctx)) {
      auto e = core::Errorw(err, "cleanup: write_protection_off failed: {}", err);
      log_->Error(e);
      last = e;
    }
  }
  // From here on a failure is remembered in last and the remaining steps still run. The drops use
  // "if exists" because the job may have failed before creating the object, or after dropping it.
  if (dstConn_) {
    if (auto err = dstConn_->Exec(ctx, fmt::format("drop subscription if exists korvane_copy_{}", workerID_))) {
      log_->Errorf("cleanup: drop sub failed: {}", err);
      last = err;
    }
  }
  if (srcConn_) {
    if (auto err = srcConn_->Exec(ctx, fmt::format("drop publication if exists korvane_copy_{}", workerID_))) {
      log_->Errorf("cleanup: drop pub failed: {}", err);
      last = err;
    }
  }
  dropMarks(ctx);
  // A commit whose outcome is unknown may have moved the partitions:
  // nothing is removed on the destination.
  if (state_ == kStateCommitting && (task_.Kind != TaskKind::Move || commitUnknown_)) {
    // A copy that failed while committing keeps its rows. A move whose commit is known to have
    // failed goes on, and its partitions are dropped from the destination.
    log_->Debug("cleanup: after rebalance worker committing");
    return last;
  }
  std::vector<std::pair<std::string, pg::connect::Args>> undo;
  if (task_.Kind == TaskKind::Copy) {
    undo.push_back({fmt::format("truncate {}.{}", pg::QI(task_.Schema), pg::QI(task_.TableName)), {}});
  } else {
    for (const auto& [schema, table] : movedTables())
      undo.push_back({"select korvane.part_drop($1::regclass,$2,$3)",
                      {QualifiedName(schema, table), task_.Pnum, task_.DstRgid}});
  }
  // The entries are independent: one that fails does not stop the others, and without a
  // destination connection each just records an error.
  for (const auto& [sql, args] : undo) {
    log_->Debugf("running cleanup: on dst {}", sql);
    if (!dstConn_) {
      last = core::New("cleanup: no destination connection");
      continue;
    }
    if (auto err = dstConn_->Exec(ctx, sql, args)) {
      log_->Errorf("cleanup: failed to execute \"{}\": {}", sql, err);
      last = err;
    }
  }
  return last;
}

// Can be called repeatedly: a closed side is reset to null and skipped the next time. A failed
// close is only logged, and the connection is let go all the same.
void Job::freeConns(const core::Context& ctx) {
  if (srcConn_) {
    if (auto err = srcConn_->Close(ctx)) log_->Errorw("failed to close src conn", "error", err);
    srcConn_.reset();
  }
  if (dstConn_) {
    if (auto err = dstConn_->Close(ctx)) log_->Errorw("failed to close dst conn", "error", err);
    dstConn_.reset();
  }
}

}  // namespace vvz::cluster::rebalance
