#pragma once
// Merges the periodic progress lines of pgbench runs on several nodes into
// one combined progress line per round.

#include <string>
#include <mutex>
#include <string_view>
#include <vector>

#include "internal/core/channel.h"
#include "internal/core/task_group.h"
#include "internal/exec/stream.h"
#include "internal/logger/logger.h"

namespace vvz::entities::bench {

// One parsed progress line.
struct Log {
  double progress = 0;  // seconds since the start
  double tps = 0;
  double lat = 0;     // average latency, ms
  double stdDev = 0;  // latency standard deviation, ms
};

// Reads "progress: %f s, %f tps, lat %f ms stddev %f" (text after the
// fourth number is ignored); false for any other text.
bool ParseProgress(std::string_view line, Log& out);

// The combined line of one round of n progress lines.
Log MergeLogs(const std::vector<Log>& logs);
std::string FormatProgress(const Log& log);

// Every node's benchmark writes its messages here (it is the standard
// error of the runs); a task of the collector's own group, under the
// caller's context, merges them and writes to w. When that context ends
// the task stops and later messages are dropped, so no run ever waits on
// its progress output.
class Collector final : public exec::Writer {
 public:
  // n nodes; w defaults to the tool's standard output, log to a silent one.
  Collector(const core::Context& ctx, int n, exec::Writer* w = nullptr, logger::LoggerPtr log = nullptr);
  ~Collector() override;
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Queues the message (each line of it); blocks while n messages wait.
  // Never fails: a message the ended collector cannot take is dropped.
  core::Error Write(std::string_view data) override;
  // Closes the queue once and waits for the background task.
  void Close();

 private:
  void Loop(const core::Context& ctx);

  int n_;
  core::Channel<std::string> logs_;
  exec::Writer* w_;
  logger::LoggerPtr log_;
  std::once_flag once_;
  core::TaskGroup task_;  // last: it goes first, once the loop has ended
};

}  // namespace vvz::entities::bench
