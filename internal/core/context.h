#pragma once
// Context: cancellation, deadline and one value slot carried down a call
// tree. Every blocking call of the system takes a Context and returns
// ErrCanceled / ErrDeadlineExceeded (or an error wrapping them) when it is
// done before the call finishes.

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/core/duration.h"
#include "internal/core/error.h"

namespace vvz::core {

inline const Error ErrCanceled = Sentinel("context canceled");
inline const Error ErrDeadlineExceeded = Sentinel("context deadline exceeded");

class Waiter;
struct CancelState;
struct ContextNode;

using SteadyTime = std::chrono::steady_clock::time_point;
using CancelFunc = std::function<void()>;

class Context {
 public:
  // A context that is never done; the root of every tree.
  static Context Background();

  // The reason the context is done, or no error while it is live.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  std::optional<SteadyTime> Deadline() const;
  // Time left until the deadline, if there is one.
  std::optional<Duration> Remaining() const;

  // The value stored under key by WithValue here or in an ancestor.
  const std::any* Value(const void* key) const;

  // Blocks until the context is done.
  void Wait() const;
  // Sleeps for d; returns the context's error when it ends first.
  Error Sleep(Duration d) const;

  // Runs fn once when the context is done (at once when it already is),
  // on the task that cancels it. The returned handle stops that when
  // destroyed or reset first; keep it alive for as long as fn may run.
  class Callback {
   public:
    Callback() = default;
    Callback(Callback&&) noexcept;
    Callback& operator=(Callback&&) noexcept;
    ~Callback();
    void Reset();

   private:
    friend class Context;
    std::shared_ptr<CancelState> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Callback OnDone(std::function<void()> fn) const;

  // Subscribes a waiter that is notified when the context is done.
  void Subscribe(Waiter* w) const;
  void Unsubscribe(Waiter* w) const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, SteadyTime);
  friend Context WithValue(const Context&, const void*, std::any);
  friend std::pair<Context, CancelFunc> Detached(const Context&, Duration);
  explicit Context(std::shared_ptr<const ContextNode> node) : node_(std::move(node)) {}
 public:
  // For the implementation only.
  std::shared_ptr<CancelState> CancelStateOf() const;

 private:
  std::shared_ptr<const ContextNode> node_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
Context WithValue(const Context& parent, const void* key, std::any value);
// A context that keeps the parent's values but not its cancellation, with
// a deadline of its own: for clean-up that must run after a cancel.
std::pair<Context, CancelFunc> Detached(const Context& parent, Duration timeout);

}  // namespace vvz::core
