#pragma once
// The signal watcher of the cluster-work frame: once started, SIGINT,
// SIGTERM and SIGQUIT no longer end the process; the first of them calls
// the handler's callback, later ones are absorbed.

#include <functional>

namespace vvz::cmd {

class SignalHandler {
 public:
  explicit SignalHandler(std::function<void()> callback) : callback_(std::move(callback)) {}
  // Subscribes to the three signals and waits, on a thread of its own, for
  // the first; then calls the callback. Returns at once.
  void Start();

 private:
  std::function<void()> callback_;
};

}  // namespace vvz::cmd
