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

// A lasting condition said again only when it changes or its interval has
// passed: it stays among the recent errors without filling the log.
class Reminder {
 public:
  explicit Reminder(core::Duration interval = core::Second * 30, const core::Clock* clock = &core::RealClock())
      : interval_(interval), clock_(clock) {}
  // Whether to say what now; remembers it when so.
  bool Due(const std::string& what);
  // The condition is over: the next one is said at once.
  void Clear();

 private:
  core::Duration interval_;
  const core::Clock* clock_;
  std::mutex mu_;
  std::string last_;
  core::Time at_{};
};

}  // namespace vvz::keeper
