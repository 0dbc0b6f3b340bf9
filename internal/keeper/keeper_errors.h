#pragma once
// The ring of a keeper's last five errors, published in its status document
// while they are younger than a minute.

#include <array>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/core/clock.h"
#include "internal/core/time.h"
#include "internal/entities/keeper/keeper_info.h"

namespace vvz::keeper {

inline constexpr size_t kKeeperErrorSlots = 5;
inline constexpr core::Duration kKeeperErrorMaxAge = core::Second * 60;

class KeeperErrors {
 public:
  explicit KeeperErrors(const core::Clock* clock = &core::RealClock()) : clock_(clock) {}

  // Overwrites the oldest slot.
  void addError(std::string message);
  // The entries with a message younger than a minute, in slot order.
  std::vector<entities::keeper::Error> read() const;
  // Empties every slot; the next error goes to slot 0.
  void reset();

 private:
  struct Entry {
    core::Time time{};
    std::string message;
  };
  const core::Clock* clock_;
  mutable std::shared_mutex mu_;
  std::array<Entry, kKeeperErrorSlots> errs_{};
  size_t nextIdx_ = 0;
};

}  // namespace vvz::keeper
