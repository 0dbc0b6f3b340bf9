/*
 * Holds the silent logger's state and exit: a mutex guards the level text, which is stored without
 * checking it against known names.
 */
#include "internal/logger/silent/silent.h"

#include <cstdlib>

namespace vvz::logger::silent {

void SilentLogger::Exit() { std::exit(1); }

std::string SilentLogger::GetLevel() const {
  std::lock_guard lock(mu_);
  return level_;
}

void SilentLogger::SetLevel(std::string_view level) {
  std::lock_guard lock(mu_);
  level_ = std::string(level);
}

std::shared_ptr<SilentLogger> New() { return std::make_shared<SilentLogger>(); }

}  // namespace vvz::logger::silent
