#pragma once
// The daemon's table of keeper states: one entry per running keeper, by
// its unit name, with the instance's state and the keeper's shard. Each
// keeper's status publication replaces its entry; the HTTP side reads the
// table at any time.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "internal/entities/keeper/keeper_info.h"

namespace vvz::keeper {

class KeeperStates {
 public:
  void Set(const std::string& name, entities::keeper::StateWithShard state) {
    std::lock_guard lock(mu_);
    states_[name] = std::move(state);
  }
  std::optional<entities::keeper::StateWithShard> Get(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = states_.find(name);
    if (it == states_.end()) return std::nullopt;
    return it->second;
  }
  void Delete(const std::string& name) {
    std::lock_guard lock(mu_);
    states_.erase(name);
  }
  std::map<std::string, entities::keeper::StateWithShard> Snapshot() const {
    std::lock_guard lock(mu_);
    return states_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, entities::keeper::StateWithShard> states_;
};

}  // namespace vvz::keeper
