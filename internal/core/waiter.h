#pragma once
// Waiter: the one wake-up primitive behind contexts, channels and select.
// A blocked task owns a Waiter and subscribes it to everything it waits on;
// whoever changes state calls Notify.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vvz::core {

class Waiter {
 public:
  void Notify() {
    {
      std::lock_guard lock(mu_);
      signaled_ = true;
    }
    cv_.notify_all();
  }
  // Waits until notified (and clears the signal).
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return signaled_; });
    signaled_ = false;
  }
  // Waits until notified or until the time point; true when notified.
  template <typename Clock, typename Dur>
  bool WaitUntil(std::chrono::time_point<Clock, Dur> until) {
    std::unique_lock lock(mu_);
    bool got = cv_.wait_until(lock, until, [&] { return signaled_; });
    signaled_ = false;
    return got;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool signaled_ = false;
};

}  // namespace vvz::core
