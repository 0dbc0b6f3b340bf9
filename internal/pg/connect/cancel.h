#pragma once
// What a context's done-callback needs to stop a running statement.

#include <libpq-fe.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>

namespace vvz::pg::connect {

// The cancel handle and the wake-up descriptor a context's callback uses;
// shared so that a late callback never sees them freed.
struct CancelHandle {
  std::mutex mu;
  PGcancel* cancel = nullptr;
  int wake_fd = -1;

  CancelHandle() { wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }
  ~CancelHandle() {
    Free();
    if (wake_fd >= 0) close(wake_fd);
  }
  void Free() {
    std::lock_guard lock(mu);
    if (cancel) PQfreeCancel(cancel);
    cancel = nullptr;
  }
  // Asks the server to cancel the running statement and wakes the waiter.
  void Fire() {
    {
      std::lock_guard lock(mu);
      if (cancel) {
        char buf[256];
        PQcancel(cancel, buf, sizeof(buf));
      }
    }
    Wake();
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
