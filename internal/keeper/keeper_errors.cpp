#include "internal/keeper/keeper_errors.h"

namespace vvz::keeper {

void KeeperErrors::addError(std::string message) {
  const core::Time now = clock_->Now();
  std::unique_lock lock(mu_);
  errs_[nextIdx_] = Entry{now, std::move(message)};
  nextIdx_ = (nextIdx_ + 1) % kKeeperErrorSlots;
}

std::vector<entities::keeper::Error> KeeperErrors::read() const {
  const core::Time now = clock_->Now();
  std::shared_lock lock(mu_);
  std::vector<entities::keeper::Error> out;
  for (const auto& e : errs_) {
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

}  // namespace vvz::keeper
