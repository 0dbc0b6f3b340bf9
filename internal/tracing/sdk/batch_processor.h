#pragma once
// The batching span processor: finished spans wait in a bounded queue and
// are exported from a task of its own in batches, at the latest every
// schedule delay; a full queue drops new spans.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/core/duration.h"
#include "internal/tracing/sdk/exporter.h"

namespace vvz::tracing::sdk {

struct BatchOptions {
  size_t max_queue_size = 2048;
  size_t max_export_batch_size = 512;
  core::Duration schedule_delay = core::Millisecond * 5000;
  core::Duration export_timeout = core::Millisecond * 30000;

  // The defaults, changed by OTEL_BSP_MAX_QUEUE_SIZE,
  // OTEL_BSP_MAX_EXPORT_BATCH_SIZE, OTEL_BSP_SCHEDULE_DELAY and
  // OTEL_BSP_EXPORT_TIMEOUT (milliseconds) where those hold positive
  // integers.
  static BatchOptions FromEnvironment();
};

class BatchProcessor {
 public:
  BatchProcessor(SpanExporterPtr exporter, Resource resource, Scope scope, BatchOptions options);
  ~BatchProcessor();  // shuts down without waiting for the exporter
  BatchProcessor(const BatchProcessor&) = delete;
  BatchProcessor& operator=(const BatchProcessor&) = delete;

  // Queues a finished span; dropped when the queue is full or after
  // Shutdown.
  void OnEnd(SpanData span);
  // Exports every queued span; returns when done or when ctx ends (an
  // export still running is then cancelled).
  core::Error ForceFlush(const core::Context& ctx);
  // Flushes, stops the export task and shuts the exporter down, all
  // within ctx.
  core::Error Shutdown(const core::Context& ctx);

  uint64_t Dropped() const;

 private:
  void Run();
  void ExportQueued(std::unique_lock<std::mutex>& lock, bool all);
  core::Error WaitFor(const core::Context& ctx, const std::function<bool()>& done);

  SpanExporterPtr exporter_;
  Resource resource_;
  Scope scope_;
  BatchOptions options_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<SpanData> queue_;
  uint64_t flush_requested_ = 0, flush_done_ = 0, dropped_ = 0;
  bool stopping_ = false, stopped_ = false, shut_down_ = false;
  // Cancels the export in flight when a flush or shutdown runs out of time.
  core::Context export_base_;
  core::CancelFunc abort_exports_;
  std::thread worker_;
};

}  // namespace vvz::tracing::sdk
