#include "internal/core/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/core/waiter.h"

namespace vvz::core {

// Runs the done-callbacks of contexts that a deadline ended, away from
// the deadline thread: every callback gets a free worker, and a new worker
// starts when none is free, so a callback that blocks (a cancel request to
// an unreachable server) delays no deadline and no other callback. Idle
// workers end after a while.
class CallbackRunner {
 public:
  static CallbackRunner& Get() {
    static CallbackRunner* r = new CallbackRunner();  // never destroyed: outlives every context
    return *r;
  }
  void Run(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(fn));
    if (idle_ < jobs_.size()) {
      std::thread([this] { Work(); }).detach();
    } else {
      cv_.notify_one();
    }
  }
  // True on a worker thread: callbacks that cancel further contexts hand
  // those contexts' callbacks on as well.
  static bool OnWorker() { return on_worker_; }

 private:
  void Work() {
    on_worker_ = true;
    std::unique_lock lock(mu_);
    for (;;) {
      if (jobs_.empty()) {
        idle_++;
        bool got = cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !jobs_.empty(); });
        idle_--;
        if (!got) return;
      }
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
  }
  static thread_local bool on_worker_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
};
thread_local bool CallbackRunner::on_worker_ = false;

// Cancellation shared by a context and the value contexts below it.
struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  Error err;
  std::optional<SteadyTime> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Callbacks taken out by the cancel: false while queued, true while
  // running. Remove waits for a running one to end.
  std::map<uint64_t, bool> firing;
  std::condition_variable fired;
  uint64_t next_id = 1;
  std::vector<Waiter*> waiters;
  bool cancelable = true;

  // The callbacks running on this thread, innermost last.
  static thread_local std::vector<std::pair<const CancelState*, uint64_t>> running;

  // Marks the state done and runs its callbacks: on this thread for an
  // explicit cancel, on the callback runner for a deadline (and for every
  // cancel that a runner's callback makes).
  void Cancel(const Error& why, bool by_deadline = false) {
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
      cbs.swap(callbacks);
      for (auto& [id, fn] : cbs) firing.emplace(id, false);
      // Notified under the lock: a waiter that sees err, unsubscribes and
      // goes away is never notified after it is gone.
      for (Waiter* w : waiters) w->Notify();
    }
    if (by_deadline || CallbackRunner::OnWorker()) {
      auto self = shared_from_this();
      for (auto& [id, fn] : cbs)
        CallbackRunner::Get().Run([self, id = id, fn = std::move(fn)] { self->Fire(id, fn); });
      return;
    }
    for (auto& [id, fn] : cbs) Fire(id, fn);
  }

  // Runs one taken-out callback unless it was removed while queued.
  void Fire(uint64_t id, const std::function<void()>& fn) {
    {
      std::lock_guard lock(mu);
      auto it = firing.find(id);
      if (it == firing.end()) return;
      it->second = true;
    }
    running.emplace_back(this, id);
    fn();
    running.pop_back();
    std::lock_guard lock(mu);
    firing.erase(id);
    fired.notify_all();
  }

  Error CurrentErr() {
    std::unique_lock lock(mu);
    if (err) return err;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      lock.unlock();
      Cancel(ErrDeadlineExceeded, true);
      lock.lock();
    }
    return err;
  }

  // Registers fn; returns 0 when the state is already done (fn not kept).
  uint64_t Add(std::function<void()> fn) {
    std::lock_guard lock(mu);
    if (err || !cancelable) return 0;
    uint64_t id = next_id++;
    callbacks.emplace(id, std::move(fn));
    return id;
  }
  // After Remove the callback is not running and never will, unless it is
  // the caller itself.
  void Remove(uint64_t id) {
    std::unique_lock lock(mu);
    if (callbacks.erase(id)) return;
    auto it = firing.find(id);
    if (it == firing.end()) return;
    if (!it->second) {
      firing.erase(it);
      return;
    }
    if (std::find(running.begin(), running.end(), std::pair<const CancelState*, uint64_t>(this, id)) != running.end()) return;
    fired.wait(lock, [&] { return !firing.contains(id); });
  }
};
thread_local std::vector<std::pair<const CancelState*, uint64_t>> CancelState::running;

struct ContextNode {
  std::shared_ptr<CancelState> cancel;
  std::shared_ptr<const ContextNode> parent;  // for values
  const void* key = nullptr;
  std::any value;
  // Keeps the link to the parent's cancellation registered while this
  // context lives.
  std::shared_ptr<Context::Callback> parent_link;
  uint64_t timer_id = 0;
};

namespace {

// One process-wide thread fires deadlines.
class TimerQueue {
 public:
  static TimerQueue& Get() {
    static TimerQueue* q = new TimerQueue();  // never destroyed: outlives every context
    return *q;
  }
  uint64_t Add(SteadyTime at, std::weak_ptr<CancelState> state) {
    std::lock_guard lock(mu_);
    uint64_t id = next_id_++;
    timers_.emplace(std::make_pair(at, id), std::move(state));
    if (!thread_started_) {
      thread_started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    cv_.notify_one();
    return id;
  }
  void Remove(SteadyTime at, uint64_t id) {
    std::lock_guard lock(mu_);
    timers_.erase(std::make_pair(at, id));
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = timers_.begin();
      // Copied: the entry may be removed while we wait.
      const SteadyTime due = first->first.first;
      if (std::chrono::steady_clock::now() < due) {
        cv_.wait_until(lock, due);
        continue;
      }
      auto state = first->second.lock();
      timers_.erase(first);
      lock.unlock();
      if (state) state->Cancel(deadline_err_, true);
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  // The queue's own reference: a deadline may fire while the process exits
  // and the global sentinel is already destroyed.
  const Error deadline_err_ = ErrDeadlineExceeded;
  std::map<std::pair<SteadyTime, uint64_t>, std::weak_ptr<CancelState>> timers_;
  uint64_t next_id_ = 1;
  bool thread_started_ = false;
};

std::shared_ptr<const ContextNode> BackgroundNode() {
  static const auto node = [] {
    auto n = std::make_shared<ContextNode>();
    n->cancel = std::make_shared<CancelState>();
    n->cancel->cancelable = false;
    return std::shared_ptr<const ContextNode>(n);
  }();
  return node;
}

std::shared_ptr<CancelState> parent_node_cancel(const Context& ctx);

// Builds a cancelable child of parent; the child is cancelled with the
// parent's error when the parent is done.
std::shared_ptr<ContextNode> NewChild(const Context& parent, std::shared_ptr<const ContextNode> parent_node,
                                      bool link_parent) {
  auto node = std::make_shared<ContextNode>();
  node->cancel = std::make_shared<CancelState>();
  node->parent = std::move(parent_node);
  if (link_parent) {
    std::weak_ptr<CancelState> weak = node->cancel;
    std::weak_ptr<CancelState> parent_state = parent_node_cancel(parent);
    node->parent_link = std::make_shared<Context::Callback>(parent.OnDone([weak, parent_state] {
      auto s = weak.lock();
      auto p = parent_state.lock();
      if (!s) return;
      Error why = ErrCanceled;
      if (p) {
        std::lock_guard lock(p->mu);
        if (p->err) why = p->err;
      }
      s->Cancel(why);
    }));
  }
  return node;
}

CancelFunc MakeCancel(const std::shared_ptr<ContextNode>& node) {
  std::weak_ptr<CancelState> weak = node->cancel;
  std::weak_ptr<Context::Callback> link = node->parent_link;
  // Safe from several tasks at once (and from the context's own
  // callbacks): the link to the parent is reset by the first of them.
  auto unlinked = std::make_shared<std::atomic<bool>>(false);
  return [weak, link, unlinked] {
    if (auto s = weak.lock()) s->Cancel(ErrCanceled);
    if (unlinked->exchange(true)) return;
    if (auto l = link.lock()) l->Reset();
  };
}

}  // namespace

namespace {
std::shared_ptr<CancelState> parent_node_cancel(const Context& ctx) { return ctx.CancelStateOf(); }
}  // namespace

Context Context::Background() { return Context(BackgroundNode()); }

Error Context::Err() const { return node_->cancel->CurrentErr(); }

std::optional<SteadyTime> Context::Deadline() const {
  std::lock_guard lock(node_->cancel->mu);
  return node_->cancel->deadline;
}

std::optional<Duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  return Duration(*d - std::chrono::steady_clock::now());
}

const std::any* Context::Value(const void* key) const {
  for (const ContextNode* n = node_.get(); n; n = n->parent.get()) {
    if (n->key == key && n->value.has_value()) return &n->value;
  }
  return nullptr;
}

void Context::Subscribe(Waiter* w) const {
  auto& s = *node_->cancel;
  bool done;
  {
    std::lock_guard lock(s.mu);
    s.waiters.push_back(w);
    done = static_cast<bool>(s.err);
  }
  if (done) w->Notify();
}

void Context::Unsubscribe(Waiter* w) const {
  auto& s = *node_->cancel;
  std::lock_guard lock(s.mu);
  auto it = std::find(s.waiters.begin(), s.waiters.end(), w);
  if (it != s.waiters.end()) s.waiters.erase(it);
}

void Context::Wait() const {
  Waiter w;
  Subscribe(&w);
  while (!Err()) {
    auto deadline = Deadline();
    if (deadline) w.WaitUntil(*deadline);
    else w.Wait();
  }
  Unsubscribe(&w);
}

Error Context::Sleep(Duration d) const {
  if (auto err = Err()) return err;
  if (d <= Duration()) return {};
  auto until = std::chrono::steady_clock::now() + d.chrono();
  Waiter w;
  Subscribe(&w);
  Error result;
  for (;;) {
    if ((result = Err())) break;
    auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    auto wake = until;
    if (auto dl = Deadline(); dl && *dl < wake) wake = *dl;
    w.WaitUntil(wake);
  }
  Unsubscribe(&w);
  return result;
}

Context::Callback Context::OnDone(std::function<void()> fn) const {
  Callback cb;
  if (Err()) {
    fn();
    return cb;
  }
  uint64_t id = node_->cancel->Add(fn);
  if (id == 0) {
    // Not cancelable (Background) or finished meanwhile.
    if (node_->cancel->cancelable) fn();
    return cb;
  }
  cb.state_ = node_->cancel;
  cb.id_ = id;
  return cb;
}

Context::Callback::Callback(Callback&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }
Context::Callback& Context::Callback::operator=(Callback&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}
Context::Callback::~Callback() { Reset(); }
void Context::Callback::Reset() {
  if (state_ && id_ != 0) state_->Remove(id_);
  state_.reset();
  id_ = 0;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto node = NewChild(parent, parent.node_, true);
  node->cancel->deadline = parent.Deadline();
  if (node->cancel->deadline) {
    // Inherit the parent's deadline so Deadline() reports it; the parent's
    // own timer cancels us through the link.
  }
  auto cancel = MakeCancel(node);
  return {Context(node), cancel};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  auto parent_deadline = parent.Deadline();
  if (parent_deadline && *parent_deadline <= deadline) return WithCancel(parent);
  auto node = NewChild(parent, parent.node_, true);
  node->cancel->deadline = deadline;
  uint64_t timer = TimerQueue::Get().Add(deadline, node->cancel);
  std::weak_ptr<CancelState> weak = node->cancel;
  std::weak_ptr<Context::Callback> link = node->parent_link;
  auto unlinked = std::make_shared<std::atomic<bool>>(false);
  CancelFunc cancel = [weak, link, deadline, timer, unlinked] {
    if (auto s = weak.lock()) s->Cancel(ErrCanceled);
    if (unlinked->exchange(true)) return;
    if (auto l = link.lock()) l->Reset();
    TimerQueue::Get().Remove(deadline, timer);
  };
  return {Context(node), cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout.chrono());
}

Context WithValue(const Context& parent, const void* key, std::any value) {
  auto node = std::make_shared<ContextNode>();
  node->cancel = parent.node_->cancel;
  node->parent = parent.node_;
  node->key = key;
  node->value = std::move(value);
  return Context(node);
}

std::pair<Context, CancelFunc> Detached(const Context& parent, Duration timeout) {
  auto node = NewChild(parent, parent.node_, false);
  Context base(node);
  return WithTimeout(base, timeout);
}

}  // namespace vvz::core

namespace vvz::core {
std::shared_ptr<CancelState> Context::CancelStateOf() const { return node_->cancel; }
}  // namespace vvz::core
