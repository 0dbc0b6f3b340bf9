/*
 * Keeps recent errors in a fixed ring and paces repeated conditions, both by an injected clock and
 * each under its own lock.
 */
#include "internal/keeper/keeper_errors.h"

#include "internal/core/secret.h"

namespace vvz::keeper {

void KeeperErrors::addError(std::string message) {
  const core::Time now = clock_->Now();
  // The ring goes into the status document in the store: masked like a
  // log line.
  std::string masked = core::MaskSecrets(message);
  std::unique_lock lock(mu_);
  errs_[nextIdx_] = Entry{now, std::move(masked)};
  nextIdx_ = (nextIdx_ + 1) % kKeeperErrorSlots;
}

std::vector<entities::keeper::Error> KeeperErrors::read() const {
  const core::Time now = clock_->Now();
  std::shared_lock lock(mu_);
  std::vector<entities::keeper::Error> out;
  for (const auto& e : errs_) {
    // An empty message marks an unused slot; at exactly 60 s an entry is already left out.
    if (e.message.empty() || now.Sub(e.time) >= kKeeperErrorMaxAge) continue;
    out.push_back(entities::keeper::Error{e.message, e.time});
  }
  return out;
}

void KeeperErrors::reset() {
  std::unique_lock lock(mu_);
  errs_ = {};
  nextIdx_ = 0;
}

bool Reminder::Due(const std::string& what) {
  const core::Time now = clock_->Now();
  std::lock_guard lock(mu_);
  // A suppressed repeat leaves at_ alone, so the interval counts from the last time it was said.
  if (what == last_ && now.Sub(at_) < interval_) return false;
  last_ = what;
  at_ = now;
  return true;
}

void Reminder::Clear() {
  std::lock_guard lock(mu_);
  // at_ can stay: a non-empty condition no longer equals last_, so its age is not looked at.
  last_.clear();
}

}  // namespace vvz::keeper
