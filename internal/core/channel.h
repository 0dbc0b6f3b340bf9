#pragma once
// Channel<T>: a closable bounded queue between tasks. Copies of a Channel
// refer to the same queue. Capacity 0 makes a rendezvous: Send returns once
// a receiver has taken the value. Blocking operations honour the context.
//
// Select waits for the first of several receive cases, or the context:
//   Select(ctx).Recv(results, [&](std::optional<R> r) { ... })
//              .Recv(errors, [&](std::optional<Error> e) { ... })
//              .Wait();

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/waiter.h"

namespace vvz::core {

inline const Error ErrChannelClosed = Sentinel("channel closed");

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity = 0) : s_(std::make_shared<State>()) { s_->capacity = capacity; }

  // Queues v; fails with ErrChannelClosed on a closed channel or with the
  // context's error. On a rendezvous channel a send either hands the value
  // to a receiver and succeeds, or fails and the value is never received:
  // a value still waiting when the context ends is taken back.
  Error Send(const Context& ctx, T v) {
    Waiter w;
    ctx.Subscribe(&w);
    Subscribe(&w);
    Error result;
    uint64_t ticket = 0;
    bool queued = false;
    for (;;) {
      Error done = ctx.Err();
      {
        std::lock_guard lock(s_->mu);
        if (queued) {
          if (s_->received >= ticket) break;
          if (done) {
            // Only one value waits on a rendezvous channel: ours.
            s_->items.pop_back();
            --s_->sent;
            NotifyLocked();
            result = done;
            break;
          }
        } else {
          if (s_->closed) {
            result = ErrChannelClosed;
            break;
          }
          if (s_->items.size() < std::max<size_t>(s_->capacity, 1)) {
            if (s_->capacity == 0 && done) {
              result = done;
              break;
            }
            s_->items.push_back(std::move(v));
            ticket = ++s_->sent;
            queued = true;
            NotifyLocked();
            if (s_->capacity > 0) break;
            continue;
          }
          if (done) {
            result = done;
            break;
          }
        }
      }
      w.Wait();
    }
    Unsubscribe(&w);
    ctx.Unsubscribe(&w);
    return result;
  }

  // Queues v without waiting; false when full or closed.
  bool TrySend(T v) {
    std::lock_guard lock(s_->mu);
    if (s_->closed || s_->items.size() >= std::max<size_t>(s_->capacity, 1)) return false;
    s_->items.push_back(std::move(v));
    ++s_->sent;
    NotifyLocked();
    return true;
  }

  // The next value; ErrChannelClosed once the channel is closed and drained.
  Result<T> Recv(const Context& ctx) {
    Waiter w;
    ctx.Subscribe(&w);
    Subscribe(&w);
    Result<T> result = Fail(ErrChannelClosed);
    for (;;) {
      bool closed = false;
      if (auto v = TryRecv(&closed)) {
        result = std::move(*v);
        break;
      }
      if (closed) break;
      if (auto err = ctx.Err()) {
        result = Fail(err);
        break;
      }
      w.Wait();
    }
    Unsubscribe(&w);
    ctx.Unsubscribe(&w);
    return result;
  }

  // A value when one is queued; *closed tells whether the channel is
  // closed and empty.
  std::optional<T> TryRecv(bool* closed = nullptr) {
    std::lock_guard lock(s_->mu);
    if (s_->items.empty()) {
      if (closed) *closed = s_->closed;
      return std::nullopt;
    }
    T v = std::move(s_->items.front());
    s_->items.pop_front();
    ++s_->received;
    NotifyLocked();
    if (closed) *closed = false;
    return v;
  }

  // Receivers drain what is queued, then see ErrChannelClosed; senders fail.
  void Close() {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    NotifyLocked();
  }

  size_t Size() const {
    std::lock_guard lock(s_->mu);
    return s_->items.size();
  }

  void Subscribe(Waiter* w) const {
    std::lock_guard lock(s_->mu);
    s_->waiters.push_back(w);
  }
  void Unsubscribe(Waiter* w) const {
    std::lock_guard lock(s_->mu);
    auto it = std::find(s_->waiters.begin(), s_->waiters.end(), w);
    if (it != s_->waiters.end()) s_->waiters.erase(it);
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::deque<T> items;
    size_t capacity = 0;
    bool closed = false;
    uint64_t sent = 0, received = 0;
    std::vector<Waiter*> waiters;
  };
  void NotifyLocked() {
    for (Waiter* w : s_->waiters) w->Notify();
  }
  std::shared_ptr<State> s_;
};

// Waits for the first ready receive case or for the context.
class Select {
 public:
  explicit Select(const Context& ctx) : ctx_(ctx) {}

  // handler gets the value, or nullopt when the channel is closed and empty.
  template <typename T, typename F>
  Select& Recv(Channel<T> ch, F handler) {
    struct RecvCase final : Case {
      Channel<T> ch;
      F handler;
      RecvCase(Channel<T> c, F h) : ch(std::move(c)), handler(std::move(h)) {}
      bool TryFire() override {
        bool closed = false;
        if (auto v = ch.TryRecv(&closed)) {
          handler(std::optional<T>(std::move(*v)));
          return true;
        }
        if (closed) {
          handler(std::optional<T>());
          return true;
        }
        return false;
      }
      void Subscribe(Waiter* w) override { ch.Subscribe(w); }
      void Unsubscribe(Waiter* w) override { ch.Unsubscribe(w); }
    };
    cases_.push_back(std::make_unique<RecvCase>(std::move(ch), std::move(handler)));
    return *this;
  }

  // Runs the first ready case's handler and returns no error, or returns
  // the context's error when it is done first.
  Error Wait() {
    if (TryAll()) return {};
    Waiter w;
    ctx_.Subscribe(&w);
    for (auto& c : cases_) c->Subscribe(&w);
    Error result;
    for (;;) {
      if (TryAll()) break;
      if ((result = ctx_.Err())) break;
      w.Wait();
    }
    for (auto& c : cases_) c->Unsubscribe(&w);
    ctx_.Unsubscribe(&w);
    return result;
  }

 private:
  struct Case {
    virtual ~Case() = default;
    virtual bool TryFire() = 0;
    virtual void Subscribe(Waiter* w) = 0;
    virtual void Unsubscribe(Waiter* w) = 0;
  };
  bool TryAll() {
    for (auto& c : cases_)
      if (c->TryFire()) return true;
    return false;
  }
  Context ctx_;
  std::vector<std::unique_ptr<Case>> cases_;
};

}  // namespace vvz::core
