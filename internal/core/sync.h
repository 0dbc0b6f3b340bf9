#pragma once
// Small synchronisation helpers: Once and a map of mutexes by key.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

namespace vvz::core {

// Runs a function at most once; later callers wait for the first run.
class Once {
 public:
  template <typename F>
  void Do(F&& fn) {
    std::call_once(flag_, std::forward<F>(fn));
  }

 private:
  std::once_flag flag_;
};

// One mutex per key, created on first use and dropped when nobody holds or
// waits for it.
template <typename Key>
class KeyedMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : owner_(o.owner_), key_(std::move(o.key_)) { o.owner_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        Unlock();
        owner_ = o.owner_;
        key_ = std::move(o.key_);
        o.owner_ = nullptr;
      }
      return *this;
    }
    ~Guard() { Unlock(); }
    void Unlock() {
      if (owner_) owner_->Release(key_);
      owner_ = nullptr;
    }

   private:
    friend class KeyedMutex;
    Guard(KeyedMutex* owner, Key key) : owner_(owner), key_(std::move(key)) {}
    KeyedMutex* owner_ = nullptr;
    Key key_{};
  };

  [[nodiscard]] Guard Lock(const Key& key) {
    std::unique_lock lock(mu_);
    Entry& e = entries_[key];
    e.users++;
    cv_.wait(lock, [&] { return !e.held; });
    e.held = true;
    return Guard(this, key);
  }

  // Number of keys currently locked or waited for.
  size_t Size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    bool held = false;
    size_t users = 0;
  };
  void Release(const Key& key) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    it->second.held = false;
    if (--it->second.users == 0) entries_.erase(it);
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, Entry> entries_;
};

}  // namespace vvz::core
