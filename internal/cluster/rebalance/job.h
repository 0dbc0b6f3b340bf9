#pragma once
// A partition move job: one task of the rebalancer carried out over
// logical replication between the primaries of two groups.
//
//   Idle → ConnsEstablished → WaitInitCopy → WaitInitialCatchup →
//   WaitFullSync → Committing → Complete
//
// The publication, subscription and slot are named "korvane_copy_" and the
// worker's number. A move carries the same partition of the tables
// colocated with its table: one publication, one write block and one
// commit for all of them. The subscription stays until the commit is
// made, so a commit that cannot take its locks in time lifts the block and
// goes back to the catch-up to try again later, and so does a block whose
// last rows do not reach the destination in time. A failed step runs the
// cleanup (on a context of its own, a short one once the caller is
// cancelled) that undoes what the job made, chosen by the state it failed
// in; it lifts the write block first.
//
//   Job job(workerID, log, connector, task);
//   auto err = job.Exec(ctx);

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/cluster/rebalance/task.h"
#include "internal/core/context.h"
#include "internal/core/duration.h"
#include "internal/core/error.h"
#include "internal/logger/logger.h"
#include "internal/pg/connect/connect.h"

namespace vvz::cluster::rebalance {

inline constexpr const char* kStateIdle = "Idle";
inline constexpr const char* kStateConnsEstablished = "ConnsEstablished";
inline constexpr const char* kStateWaitInitCopy = "WaitInitCopy";
inline constexpr const char* kStateWaitInitialCatchup = "WaitInitialCatchup";
inline constexpr const char* kStateWaitFullSync = "WaitFullSync";
inline constexpr const char* kStateCommitting = "Committing";
inline constexpr const char* kStateComplete = "Complete";

// Writes are blocked once the lag is at most this many bytes.
inline constexpr int64_t kMaxLagBeforeBlock = 0x100000;

struct JobTimings {
  core::Duration poll = std::chrono::seconds(1);
  // While writes are blocked the wait for the last rows polls faster, so
  // that the block stays short.
  core::Duration fullSyncPoll = std::chrono::milliseconds(50);
  core::Duration tactTimeout = std::chrono::seconds(180);
  // The lag that does not fall below its start for this long blocks writes anyway.
  core::Duration stuckAfter = std::chrono::seconds(60);
  core::Duration cleanupTimeout = std::chrono::hours(1);
  // The cleanup once the caller's context has ended: what it cannot undo
  // in that time is left to the cleanup command.
  core::Duration cancelledCleanupTimeout = std::chrono::seconds(5);
  // How long the commit may wait for its locks while writes are blocked.
  core::Duration commitWait = std::chrono::seconds(3);
  // How long the wait for the last rows may last while writes are blocked.
  core::Duration catchUpWait = std::chrono::seconds(3);
  // Commits given up that way before the job fails, and the pause after each.
  int commitAttempts = 10;
  core::Duration commitRetryPause = std::chrono::seconds(2);
};

// Options added to every connection of a job, so that a group that stops
// answering ends a statement within seconds instead of minutes.
inline constexpr const char* kJobConnOptions =
    "keepalives=1 keepalives_idle=5 keepalives_interval=2 keepalives_count=3 tcp_user_timeout=15000 "
    "connect_timeout=10";

// True when the catch-up has not moved for longer than stuckAfter: more
// time than that since the state began and the lag not below its start.
bool CheckRebalanceStucked(core::Duration sinceStateBegan, core::Duration stuckAfter, int64_t startLag, int64_t lag);

// "korvane_copy_<worker>".
std::string CopyObjectName(int workerID);

class Job {
 public:
  Job(int workerID, logger::LoggerPtr log, pg::connect::ConnectorPtr connector, Task task);
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  core::Error Exec(const core::Context& ctx);

  const std::string& State() const { return state_; }
  // The relation replicated: "<table>_<n>" for a move, the table for a copy.
  std::string calcTabname() const;
  // The qualified names of every relation the job replicates: the task's
  // own, then those of the colocated tables.
  std::vector<std::string> Relations() const;
  // How many commits were given up for want of locks.
  int CommitsGivenUp() const { return commitsGivenUp_; }

  // For tests: other timings, and a hook called each time a state is
  // entered; an error it returns fails the step that entered the state.
  Job& WithTimings(const JobTimings& t) {
    timings_ = t;
    return *this;
  }
  using StateHook = std::function<core::Error(std::string_view state)>;
  Job& WithStateHook(StateHook hook) {
    hook_ = std::move(hook);
    return *this;
  }

 private:
  using Tact = std::function<core::Result<bool>(const core::Context&)>;

  core::Error initConnects(const core::Context& ctx);
  core::Error prepareSettings(const core::Context& ctx);
  core::Error waitInitCopy(const core::Context& ctx);
  core::Error waitInitialCatchup(const core::Context& ctx);
  core::Error waitFullSync(const core::Context& ctx);
  core::Error committing(const core::Context& ctx);
  core::Error commitMove(const core::Context& ctx, bool& retry);
  core::Error openGroupSessions(const core::Context& ctx);
  core::Error blockWrites(const core::Context& ctx);
  core::Error allowWrites(const core::Context& ctx);
  core::Error dropReplication(const core::Context& ctx);
  void dropMarks(const core::Context& ctx);
  // Logs which group a failed statement was waiting on.
  core::Error onGroup(int rgid, core::Error err);
  core::Error rwcleanup(const core::Context& ctx);
  core::Error stateWork(const core::Context& ctx, const Tact& tact, int maxReconnectAttempts, core::Duration poll);
  void freeConns(const core::Context& ctx);
  bool connectionsOk() const;
  core::Error reconnect(const core::Context& ctx);
  core::Error setState(const char* state);
  core::Result<int64_t> readLag(const core::Context& ctx);
  std::string parentName() const;
  std::string tabQualified() const;
  // The sharded tables of a move: the task's own, then the colocated ones.
  std::vector<std::pair<std::string, std::string>> movedTables() const;

  int workerID_;
  logger::LoggerPtr log_;
  pg::connect::ConnectorPtr connector_;
  Task task_;
  std::string state_ = kStateIdle;
  core::SteadyTime lastUpdate_;
  pg::connect::ConnectPtr srcConn_, dstConn_;
  std::string syncLSN_;
  int64_t startLag_ = 0;
  int commitsGivenUp_ = 0;
  // This job's row among the move marks, and the mark bumped at the last block.
  std::string markKey_;
  int64_t mark_ = 0;
  // The commit statement failed in a way that says nothing of its outcome.
  bool commitUnknown_ = false;
  // The destination did not catch up within catchUpWait of the block.
  bool catchUpExpired_ = false;
  JobTimings timings_;
  StateHook hook_;
};

}  // namespace vvz::cluster::rebalance
