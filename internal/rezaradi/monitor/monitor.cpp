/*
 * Runs one job at a fixed tick, either on every daemon or, with a lock key, only on the daemon
 * whose address stands in the store under that key. Start loops on the caller's thread and hands
 * each due tick to tact, or to lockedTick, which calls tact only for the holder and then renews
 * the lease. Failures of the job are logged and do not end the loop; the end of the context or
 * Stop does. The With setters take no lock, so they belong before Start.
 */
#include "internal/rezaradi/monitor/monitor.h"

#include <chrono>
#include <exception>

#include "internal/core/channel.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::rezaradi::monitor {

namespace {

// LockStoreOf builds this only over a store that is set, so cs_ is used without a check.
class ClusterLockStore final : public LockStore {
 public:
  explicit ClusterLockStore(cluster::ClusterStorePtr cs) : cs_(std::move(cs)) {}
  std::string LockKeyName(const std::string& lockKey) const override { return cs_->CalcKeyName("monitor", lockKey); }
  adapter::etcd::StorePtr GetStore() const override { return cs_->GetStore(); }

 private:
  cluster::ClusterStorePtr cs_;
};

// Waits until the time or the end of ctx; false when ctx ended.
bool WaitUntil(const core::Context& ctx, core::SteadyTime when) {
  // Nobody sends on the channel, so Recv comes back only when c ends, by the deadline or with ctx.
  // The result therefore asks ctx and not c, which has ended in both cases.
  auto [c, cancel] = core::WithDeadline(ctx, when);
  core::Channel<bool> never;
  (void)never.Recv(c);
  cancel();
  return !ctx.Done();
}

}  // namespace

LockStorePtr LockStoreOf(cluster::ClusterStorePtr cs) {
  if (!cs) return nullptr;
  return std::make_shared<ClusterLockStore>(std::move(cs));
}

core::Result<MonitorPtr> New(LockStorePtr cs, std::string address, TactFn fn) {
  if (!cs) return core::Fail(core::Errorw(ErrInvalidParam, "cluster store not set: {}", ErrInvalidParam));
  if (!fn) return core::Fail(core::Errorw(ErrInvalidParam, "tact fn not set: {}", ErrInvalidParam));
  if (address.empty()) return core::Fail(core::Errorw(ErrInvalidParam, "address not set: {}", ErrInvalidParam));
  auto m = std::shared_ptr<Monitor>(new Monitor());
  m->cs_ = std::move(cs);
  m->address_ = std::move(address);
  m->fn_ = std::move(fn);
  // The silent logger keeps log_ usable without null checks; WithLogger ignores a null one for the
  // same reason.
  m->log_ = logger::silent::New();
  return m;
}

Monitor& Monitor::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}
Monitor& Monitor::WithLock(std::string lockKey) {
  lockKey_ = std::move(lockKey);
  return *this;
}
Monitor& Monitor::WithTactTimeout(core::Duration d) {
  if (d.Nanoseconds() != 0) tactTimeout_ = d;
  return *this;
}
Monitor& Monitor::WithMonitorName(std::string name) {
  if (!name.empty()) name_ = std::move(name);
  return *this;
}
Monitor& Monitor::WithMonitorTick(core::Duration d) {
  // Zero means "not given" and keeps the default, but a negative tick is stored, and Start refuses
  // it.
  if (d.Nanoseconds() != 0) monitorTick_ = d;
  return *this;
}

core::Error Monitor::Start(const core::Context& parent) {
  auto [sctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto log = log_->WithFields({{"unit", name_}, {"address", address_}});
  if (monitorTick_.Nanoseconds() <= 0) {
    log->Errorw("monitor refused", "error", ErrTickNotPositive);
    return span->SetError(ErrTickNotPositive);
  }
  auto [ctx, cancel] = core::WithCancel(sctx);
  {
    std::lock_guard lock(mu_);
    // Checked under the same mutex that Stop takes: either Stop came first and is seen here, or it
    // finds cancel_ set. Without this a stop between the two would be lost. As stopped_ is not
    // reset, a stopped monitor cannot be started again.
    if (stopped_) {
      cancel();
      return {};
    }
    cancel_ = cancel;
    started_ = true;
  }
  std::string key = lockKey_.empty() ? std::string() : cs_->LockKeyName(lockKey_);
  const auto tick = monitorTick_.chrono();
  const auto start = std::chrono::steady_clock::now();
  // Ticks fall due at start + k * tick; a tick that fell due while a tact
  // ran is taken at once (one at most), missed ones are not made up.
  int64_t consumed = 0;
  for (;;) {
    // With a tick of 300 ms and a first tact that runs until 1000 ms, latest is 3 and consumed is
    // 1: the next tact starts at once, consumed becomes 3, and the one after waits for 1200 ms.
    int64_t latest = (std::chrono::steady_clock::now() - start) / tick;
    bool alive = true;
    if (latest <= consumed) {
      alive = WaitUntil(ctx, start + tick * (consumed + 1));
      ++consumed;
    } else {
      alive = !ctx.Done();
      consumed = latest;
    }
    if (!alive) {
      log->Info("stopped");
      return {};
    }
    if (key.empty())
      tact(ctx);
    else
      lockedTick(ctx, key);
  }
}

void Monitor::lockedTick(const core::Context& ctx, const std::string& key) {
  auto log = log_->WithFields({{"unit", name_}, {"address", address_}});
  auto store = cs_->GetStore();
  if (!store) {
    log->Errorw("get instance lock", "error", core::New("store not set"));
    return;
  }
  // The lease is given in whole seconds: a tick of 15 s gives 30.
  const int64_t ttl = static_cast<int64_t>(2 * monitorTick_.Seconds());
  auto got = store->Get(ctx, key);
  if (!got) {
    log->Errorw("get instance lock", "error", got.error());
    return;
  }
  const auto& current = *got;
  if (!current || current->Value.empty()) {
    // Passing the value just read makes the put fail if another daemon took the key in between.
    // The winner does no work yet; its first tact comes at the next tick, when it reads its own
    // address back.
    auto put = store->AtomicPutWithTTL(ctx, key, address_, current, ttl);
    if (put)
      log->Info("monitor took instance lock");
    else
      log->Errorw("put hostname", "error", put.error());
    return;
  }
  if (current->Value != address_) return;
  tact(ctx);
  // The renewal compares with the value read before the tact, so a key that changed hands
  // meanwhile is not overwritten. It uses the loop's context, as the tact's own deadline may have
  // passed.
  auto put = store->AtomicPutWithTTL(ctx, key, address_, current, ttl);
  if (!put) log->Errorw("put hostname", "error", put.error());
}

void Monitor::tact(const core::Context& parent) {
  auto [sctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto [ctx, cancel] = core::WithTimeout(sctx, tactTimeout_);
  // Keeps two tacts of this monitor from running at the same time.
  std::lock_guard lock(pingerLock_);
  auto log = log_->WithFields({{"unit", name_}, {"address", address_}});
  // An exception that got out of here would end the loop and, uncaught, the thread that runs
  // Start.
  try {
    log->Info("starting tact");
    if (auto err = fn_(ctx)) {
      log_->WithFields({{"unit", name_}})->Errorw("tact failed", "error", err);
      span->SetError(err);
    } else {
      log->Info("tact executed");
    }
  } catch (const std::exception& e) {
    log_->StackTrace("error");
    log_->Errorf("monitor tact fault: {}", e.what());
  } catch (...) {
    log_->StackTrace("error");
    log_->Error("monitor tact fault: unknown");
  }
  cancel();
}

void Monitor::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  if (started_ && cancel_) {
    log_->WithFields({{"unit", name_}, {"address", address_}})->Info("stopped");
    cancel_();
  }
}

}  // namespace vvz::rezaradi::monitor
