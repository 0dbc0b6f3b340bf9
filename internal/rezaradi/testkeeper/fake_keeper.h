#pragma once
// A small keeper for tests of the daemon: it takes the lock file of its
// directory like the instance keeper, publishes a state, records what it
// was asked ("start", "apply", "reset", "stop" with the unit name) and
// runs until its context ends. Tests steer single keepers through the
// FakeKeepers object that builds them.

#include <fcntl.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/core/channel.h"
#include "internal/entities/keeper/states.h"
#include "internal/rezaradi/keeper_unit.h"

namespace vvz::rezaradi::testkeeper {

struct Event {
  std::string kind;  // start, apply, reset, stop
  std::string unit;
  keeper::Config config;  // the configuration the keeper had or was given
};

class FakeKeepers : public std::enable_shared_from_this<FakeKeepers> {
 public:
  // Called for every event (after it is recorded), e.g. to write it out.
  std::function<void(const Event&)> OnEvent;

  KeeperFactory Factory() {
    auto self = shared_from_this();
    return [self](keeper::Config cfg, keeper::StorePtr, exec::CommandFactoryPtr, logger::LoggerPtr,
                  adapter::os::ManagerPtr osm) -> core::Result<KeeperUnitPtr> { return self->Build(cfg, osm); };
  }

  // ---- steering ----
  void RefuseApply(const std::string& unit, bool refuse) { set(refuseApply_, unit, refuse); }
  void ThrowOnStart(const std::string& unit, bool fault) { set(throwOnStart_, unit, fault); }
  // The keeper keeps its lock after Start returned until ReleaseLock.
  void HoldLockAfterStop(const std::string& unit, bool hold) { set(holdLock_, unit, hold); }
  void ReleaseLock(const std::string& unit) {
    adapter::os::FilePtr file;
    {
      std::lock_guard lock(mu_);
      auto it = heldLocks_.find(unit);
      if (it == heldLocks_.end()) return;
      file = std::move(it->second);
      heldLocks_.erase(it);
    }
    (void)file->Close();
  }
  // Makes the running keeper of the unit end by itself.
  void EndNow(const std::string& unit) {
    core::Channel<bool> ch;
    {
      std::lock_guard lock(mu_);
      auto it = ends_.find(unit);
      if (it == ends_.end()) return;
      ch = it->second;
    }
    ch.Close();
  }

  // ---- what happened ----
  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  size_t Count(const std::string& kind, const std::string& unit) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& e : events_) n += e.kind == kind && e.unit == unit;
    return n;
  }
  std::set<std::string> Running() const {
    std::lock_guard lock(mu_);
    return running_;
  }
  // Waits until pred holds (checked after every event) or the time is up.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      uint64_t seen;
      {
        std::lock_guard lock(mu_);
        seen = generation_;
      }
      if (pred()) return true;
      std::unique_lock lock(mu_);
      if (!cv_.wait_until(lock, until, [&] { return generation_ != seen; })) {
        lock.unlock();
        return pred();
      }
    }
  }
  // Wakes waiters without an event (for conditions outside the keepers).
  void Poke() const {
    {
      std::lock_guard lock(mu_);
      ++generation_;
    }
    cv_.notify_all();
  }

 private:
  class Keeper final : public KeeperUnit {
   public:
    Keeper(std::shared_ptr<FakeKeepers> owner, keeper::Config cfg, adapter::os::FilePtr lock)
        : owner_(std::move(owner)), cfg_(std::move(cfg)), lock_(std::move(lock)) {}
    ~Keeper() override {
      if (lock_) (void)lock_->Close();
    }
    void Start(const core::Context& ctx, std::shared_ptr<keeper::KeeperStates> states) override {
      core::Channel<bool> end;
      owner_->started(cfg_, end);
      if (states) states->Set(cfg_.Name, {entities::keeper::StateLeaderRW, cfg_.RepGroup});
      if (owner_->get(owner_->throwOnStart_, cfg_.Name)) {
        owner_->stopped(cfg_, nullptr);
        throw std::runtime_error("fake keeper fault");
      }
      core::Select(ctx).Recv(end, [](std::optional<bool>) {}).Wait();
      if (states) states->Delete(cfg_.Name);
      owner_->stopped(cfg_, owner_->get(owner_->holdLock_, cfg_.Name) ? std::move(lock_) : nullptr);
      if (lock_) (void)lock_->Close();
      lock_.reset();
    }
    core::Error ApplyConfig(keeper::Config cfg) override {
      if (owner_->get(owner_->refuseApply_, cfg_.Name)) return core::New("refused configuration");
      cfg_ = cfg;
      owner_->record({"apply", cfg_.Name, cfg_});
      return {};
    }
    void ResetErrors() override { owner_->record({"reset", cfg_.Name, cfg_}); }

   private:
    std::shared_ptr<FakeKeepers> owner_;
    keeper::Config cfg_;
    adapter::os::FilePtr lock_;
  };

  core::Result<KeeperUnitPtr> Build(const keeper::Config& cfg, const adapter::os::ManagerPtr& osm) {
    if (auto err = osm->MkdirAll(cfg.DataDir, 0700)) return core::Fail(err);
    auto file = osm->OpenFile(cfg.DataDir + "/lock", O_RDWR | O_CREAT, 0644);
    if (!file) return core::Fail(file.error());
    if (auto err = (*file)->Lock()) {
      (void)(*file)->Close();
      return core::Fail(core::Errorw(err, "cannot take exclusive lock on data dir: {}", err));
    }
    return std::make_shared<Keeper>(shared_from_this(), cfg, std::move(*file));
  }

  void started(const keeper::Config& cfg, core::Channel<bool> end) {
    {
      std::lock_guard lock(mu_);
      ends_[cfg.Name] = end;
      running_.insert(cfg.Name);
    }
    record({"start", cfg.Name, cfg});
  }
  void stopped(const keeper::Config& cfg, adapter::os::FilePtr held) {
    {
      std::lock_guard lock(mu_);
      ends_.erase(cfg.Name);
      running_.erase(cfg.Name);
      if (held) heldLocks_[cfg.Name] = std::move(held);
    }
    record({"stop", cfg.Name, cfg});
  }
  void record(Event e) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(e);
      ++generation_;
    }
    if (OnEvent) OnEvent(e);
    cv_.notify_all();
  }
  void set(std::set<std::string>& which, const std::string& unit, bool on) {
    std::lock_guard lock(mu_);
    if (on) which.insert(unit);
    else which.erase(unit);
  }
  bool get(const std::set<std::string>& which, const std::string& unit) const {
    std::lock_guard lock(mu_);
    return which.contains(unit);
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable uint64_t generation_ = 0;  // counts events and pokes
  std::vector<Event> events_;
  std::set<std::string> running_;
  std::map<std::string, core::Channel<bool>> ends_;
  std::map<std::string, adapter::os::FilePtr> heldLocks_;
  std::set<std::string> refuseApply_, throwOnStart_, holdLock_;
};

}  // namespace vvz::rezaradi::testkeeper
