#pragma once
// What a context's done-callback needs to stop a running statement.

#include <libpq-fe.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace vvz::pg::connect {

// The cancel handle and the wake-up descriptor a context's callback uses;
// shared so that a late callback never sees them freed.
//
// A cancel request opens a connection of its own to the server, which can
// block for as long as the server's listen queue is full. It runs on a task
// of its own: the callback only wakes the waiting statement, whose grace
// time then bounds the wait, and closing the connection never waits for a
// request still under way.
struct CancelHandle {
  // The libpq cancel object, freed by whoever lets go of it last.
  struct Request {
    std::mutex mu;  // one request at a time on the object
    PGcancel* cancel = nullptr;
    ~Request() {
      if (cancel) PQfreeCancel(cancel);
    }
  };

  std::mutex mu;
  std::shared_ptr<Request> request;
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
  // Wakes the waiter and asks the server to cancel the running statement,
  // waiting for the request for at most kRequestLimit.
  static constexpr std::chrono::seconds kRequestLimit{2};
  void Fire() {
    Wake();
    std::shared_ptr<Request> r;
    {
      std::lock_guard lock(mu);
      r = request;
    }
    if (!r || !r->cancel) return;
    struct Sent {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
    };
    auto sent = std::make_shared<Sent>();
    std::thread([r, sent] {
      {
        std::lock_guard lock(r->mu);
        char buf[256];
        PQcancel(r->cancel, buf, sizeof(buf));
      }
      std::lock_guard lock(sent->mu);
      sent->done = true;
      sent->cv.notify_all();
    }).detach();
    std::unique_lock lock(sent->mu);
    sent->cv.wait_for(lock, kRequestLimit, [&] { return sent->done; });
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
