#pragma once
// What a context's done-callback needs to stop a running statement.

#include <libpq-fe.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace vvz::pg::connect {

// The cancel handle and the wake-up descriptor a context's callback uses;
// shared so that a late callback never sees them freed.
//
// A cancel request opens a connection of its own to the server, which can
// block for as long as the server cannot be reached (its host cut off) or
// its listen queue is full. It runs on a task of its own: the callback
// only wakes the waiting statement and returns, and closing the connection
// never waits for a request still under way. The waiting statement learns
// what became of the request: one that failed, or is not through within
// kRequestLimit, means the server will not answer in time either.
struct CancelHandle : std::enable_shared_from_this<CancelHandle> {
  // The libpq cancel object, freed by whoever lets go of it last.
  struct Request {
    std::mutex mu;  // one request at a time on the object
    PGcancel* cancel = nullptr;
    ~Request() {
      if (cancel) PQfreeCancel(cancel);
    }
  };
  // One cancel request sent.
  struct Attempt {
    enum State { kPending, kSent, kFailed };
    const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::atomic<State> state{kPending};
  };
  static constexpr std::chrono::seconds kRequestLimit{2};

  std::mutex mu;
  std::shared_ptr<Request> request;
  std::shared_ptr<Attempt> attempt;  // the last request since the statement was sent
  int wake_fd = -1;

  CancelHandle() { wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }
  ~CancelHandle() {
    Free();
    if (wake_fd >= 0) close(wake_fd);
  }
  void Set(PGcancel* cancel) {
    auto r = std::make_shared<Request>();
    r->cancel = cancel;
    std::lock_guard lock(mu);
    request = std::move(r);
  }
  void Free() {
    std::shared_ptr<Request> r;
    std::lock_guard lock(mu);
    r.swap(request);
  }
  // Wakes the waiter and asks the server, on a task of its own, to cancel
  // the running statement; the waiter is woken again once the request is
  // through or has failed.
  void Fire() {
    std::shared_ptr<Request> r;
    auto a = std::make_shared<Attempt>();
    {
      std::lock_guard lock(mu);
      r = request;
      if (r && r->cancel) attempt = a;
    }
    // Woken after the attempt is known: a waiter that wakes sees it.
    Wake();
    if (!r || !r->cancel) return;
    std::thread([self = shared_from_this(), r, a] {
      bool sent = false;
      {
        std::lock_guard lock(r->mu);
        char buf[256];
        sent = PQcancel(r->cancel, buf, sizeof(buf)) == 1;
      }
      a->state = sent ? Attempt::kSent : Attempt::kFailed;
      self->Wake();
    }).detach();
  }
  // Forgets the request of an earlier statement.
  void Rearm() {
    std::lock_guard lock(mu);
    attempt.reset();
  }
  // How long a statement whose context is done may still wait for its
  // server at the moment `now`: zero once the cancel request failed or is
  // overdue, `grace` when none went out or it went through.
  std::chrono::milliseconds WaitLeft(std::chrono::steady_clock::time_point now, std::chrono::milliseconds grace) {
    std::shared_ptr<Attempt> a;
    {
      std::lock_guard lock(mu);
      a = attempt;
    }
    if (!a) return grace;
    switch (a->state.load()) {
      case Attempt::kSent: return grace;
      case Attempt::kFailed: return std::chrono::milliseconds(0);
      case Attempt::kPending: break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(a->started + kRequestLimit - now);
    return std::max(std::chrono::milliseconds(0), std::min(left, grace));
  }
  void Wake() {
    uint64_t one = 1;
    if (wake_fd >= 0) (void)!write(wake_fd, &one, sizeof(one));
  }
  void Drain() {
    uint64_t v;
    if (wake_fd >= 0) (void)!read(wake_fd, &v, sizeof(v));
  }
};

}  // namespace vvz::pg::connect
