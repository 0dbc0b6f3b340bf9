/*
 * Moves finished spans from the threads that end them to an exporter through one worker thread.
 * OnEnd only queues or drops; Run sleeps until a batch is full, the delay has passed, or a flush
 * or stop is asked for, and ExportQueued then sends. mu_ guards the queue, counters and flags, and
 * one condition variable serves both the worker and the callers blocked in WaitFor. Export errors
 * go to a process-wide handler.
 */
#include "internal/tracing/sdk/batch_processor.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vvz::tracing::sdk {
namespace {

std::mutex& HandlerMutex() {
  static std::mutex mu;
  return mu;
}
ErrorHandler& Handler() {
  static ErrorHandler handler;
  return handler;
}

std::optional<int64_t> PositiveEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  if (*end != '\0' || n <= 0) return std::nullopt;
  return n;
}

}  // namespace

void SetErrorHandler(ErrorHandler handler) {
  std::lock_guard lock(HandlerMutex());
  Handler() = std::move(handler);
}

// The handler is copied under the lock and called after it is released, so a handler that itself
// calls SetErrorHandler or HandleError does not deadlock.
void HandleError(const core::Error& err) {
  if (!err) return;
  ErrorHandler handler;
  {
    std::lock_guard lock(HandlerMutex());
    handler = Handler();
  }
  if (handler) {
    handler(err);
    return;
  }
  std::string line = "tracing: " + err.Text() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

BatchOptions BatchOptions::FromEnvironment() {
  BatchOptions o;
  if (auto n = PositiveEnv("OTEL_BSP_MAX_QUEUE_SIZE")) o.max_queue_size = static_cast<size_t>(*n);
  if (auto n = PositiveEnv("OTEL_BSP_MAX_EXPORT_BATCH_SIZE")) o.max_export_batch_size = static_cast<size_t>(*n);
  if (auto n = PositiveEnv("OTEL_BSP_SCHEDULE_DELAY")) o.schedule_delay = core::Millisecond * *n;
  if (auto n = PositiveEnv("OTEL_BSP_EXPORT_TIMEOUT")) o.export_timeout = core::Millisecond * *n;
  // A batch size above the queue limit could never be reached, so the size trigger would not fire.
  // With a queue of 100 and the default batch of 512, the batch becomes 100.
  if (o.max_export_batch_size > o.max_queue_size) o.max_export_batch_size = o.max_queue_size;
  return o;
}

BatchProcessor::BatchProcessor(SpanExporterPtr exporter, Resource resource, Scope scope, BatchOptions options)
    : exporter_(std::move(exporter)),
      resource_(std::move(resource)),
      scope_(std::move(scope)),
      options_(options),
      export_base_(core::Context::Background()) {
  auto [base, abort] = core::WithCancel(core::Context::Background());
  export_base_ = base;
  abort_exports_ = abort;
  // Started last, because Run reads the other members, export_base_ included, as soon as it
  // begins.
  worker_ = std::thread([this] { Run(); });
}

BatchProcessor::~BatchProcessor() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // Cancelling before the join ends the context of an export in flight, and Run leaves without
  // exporting what is still queued.
  abort_exports_();
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

uint64_t BatchProcessor::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void BatchProcessor::OnEnd(SpanData span) {
  std::lock_guard lock(mu_);
  if (stopping_ || queue_.size() >= options_.max_queue_size) {
    dropped_++;
    return;
  }
  queue_.push_back(std::move(span));
  // Below a full batch nobody is woken; the span waits for the delay or a flush.
  if (queue_.size() >= options_.max_export_batch_size) cv_.notify_all();
}

// Called with the lock held; releases it while exporting.
void BatchProcessor::ExportQueued(std::unique_lock<std::mutex>& lock, bool all) {
  do {
    if (queue_.empty()) return;
    size_t n = std::min(queue_.size(), options_.max_export_batch_size);
    std::vector<SpanData> batch(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.begin() + n));
    queue_.erase(queue_.begin(), queue_.begin() + n);
    // Exporting without the lock lets OnEnd keep queueing meanwhile. The batch was moved out
    // first, so nothing here touches the queue until the lock is taken again.
    lock.unlock();
    auto [ctx, cancel] = core::WithTimeout(export_base_, options_.export_timeout);
    core::Error err = exporter_->Export(ctx, resource_, scope_, batch);
    cancel();
    if (err) HandleError(core::Wrap(err, "failed to export spans"));
    lock.lock();
  } while (all && !queue_.empty() && !export_base_.Done());
}

void BatchProcessor::Run() {
  std::unique_lock lock(mu_);
  auto next = std::chrono::steady_clock::now() + options_.schedule_delay.chrono();
  while (true) {
    cv_.wait_until(lock, next, [&] {
      return stopping_ || flush_requested_ > flush_done_ || queue_.size() >= options_.max_export_batch_size;
    });
    if (stopping_ && export_base_.Done()) break;
    // Read before exporting, since new tickets can arrive while the lock is released. If ticket 2
    // comes during the pass for ticket 1, flush_done_ becomes 1 and the wait condition holds at
    // once for another pass.
    uint64_t flush_target = flush_requested_;
    bool flushing = flush_target > flush_done_ || stopping_;
    bool due = std::chrono::steady_clock::now() >= next;
    if (flushing || due || queue_.size() >= options_.max_export_batch_size) {
      ExportQueued(lock, flushing);
      // The delay counts from the end of an export, not from its start.
      next = std::chrono::steady_clock::now() + options_.schedule_delay.chrono();
    }
    if (flushing) {
      flush_done_ = std::max(flush_done_, flush_target);
      cv_.notify_all();
    }
    if (stopping_) break;
  }
  stopped_ = true;
  cv_.notify_all();
}

core::Error BatchProcessor::WaitFor(const core::Context& ctx, const std::function<bool()>& done) {
  // Registered before taking the lock: it runs at once when ctx is done.
  auto on_done = ctx.OnDone([this] {
    std::lock_guard inner(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done() || ctx.Done(); });
  // Tested before the context, so work that finished just as ctx ended still counts as success.
  if (done()) return {};
  return ctx.Err();
}

core::Error BatchProcessor::ForceFlush(const core::Context& ctx) {
  uint64_t ticket;
  {
    std::lock_guard lock(mu_);
    // With the worker gone nobody would advance flush_done_, so waiting would last until ctx ends.
    if (stopped_) return {};
    ticket = ++flush_requested_;
  }
  cv_.notify_all();
  core::Error err = WaitFor(ctx, [&] { return flush_done_ >= ticket || stopped_; });
  return err;
}

core::Error BatchProcessor::Shutdown(const core::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (shut_down_) return core::New("span processor already shut down");
    shut_down_ = true;
    stopping_ = true;
  }
  cv_.notify_all();
  core::Error err = WaitFor(ctx, [&] { return stopped_; });
  if (err) abort_exports_();  // out of time: cancel the export in flight
  if (worker_.joinable()) worker_.join();
  {
    std::lock_guard lock(mu_);
    // What the worker left behind is counted as dropped.
    dropped_ += queue_.size();
    queue_.clear();
  }
  if (err) return err;
  return exporter_->Shutdown(ctx);
}

}  // namespace vvz::tracing::sdk
