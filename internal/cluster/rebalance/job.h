#pragma once
// A partition move job: one task of the rebalancer carried out over
// logical replication between the primaries of two groups.
//
//   Idle → ConnsEstablished → WaitInitCopy → WaitInitialCatchup →
//   WaitFullSync → Committing → Complete
//
// The publication, subscription and slot are named "korvane_copy_" and the
// worker's number. A failed step runs the cleanup (on a context of its own)
// that undoes what the job made, chosen by the state it failed in.
//
//   Job job(workerID, log, connector, task);
//   auto err = job.Exec(ctx);

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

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
};

// True when the catch-up has not moved for longer than stuckAfter: more
// time than that since the state began and the lag not below its start.
bool CheckRebalanceStucked(core::Duration sinceStateBegan, core::Duration stuckAfter, int64_t startLag, int64_t lag);

// "korvane_copy_<worker>".
std::string CopyObjectName(int workerID);

class Job {
 public:
  Job(int workerID, logger::LoggerPtr log, pg::connect::ConnectorPtr connector, Task task);
  ~Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  core::Error Exec(const core::Context& ctx);

  const std::string& State() const { return state_; }
  // The relation replicated: "<table>_<n>" for a move, the table for a copy.
  std::string calcTabname() const;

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
  core::Error rwcleanup(const core::Context& ctx);
  core::Error stateWork(const core::Context& ctx, const Tact& tact, int maxReconnectAttempts, core::Duration poll);
  void freeConns(const core::Context& ctx);
  bool connectionsOk() const;
  core::Error reconnect(const core::Context& ctx);
  core::Error setState(const char* state);
  core::Result<int64_t> readLag(const core::Context& ctx);
  std::string parentName() const;
  std::string tabQualified() const;

  int workerID_;
  logger::LoggerPtr log_;
  pg::connect::ConnectorPtr connector_;
  Task task_;
  std::string state_ = kStateIdle;
  core::SteadyTime lastUpdate_;
  pg::connect::ConnectPtr srcConn_, dstConn_;
  std::string syncLSN_;
  int64_t startLag_ = 0;
  JobTimings timings_;
  StateHook hook_;
};

}  // namespace vvz::cluster::rebalance
