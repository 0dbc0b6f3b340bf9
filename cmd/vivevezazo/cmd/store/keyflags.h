#pragma once
// The check of --key and --alias that "store get" and "store set" share.

#include <string>

#include "internal/logger/logger.h"

namespace vvz::cmd::vivevezazo::cmd::store {

// Exactly one of the two must be given; otherwise the process ends at fatal
// level.
inline void CheckKeyFlags(logger::Logger& log, const std::string& key, const std::string& alias) {
  if (key.empty() && alias.empty()) log.Fatal("either --key or --alias flag value must be provided");
  if (!key.empty() && !alias.empty()) log.Fatal("use either --key or --alias simultaneously");
}

}  // namespace vvz::cmd::vivevezazo::cmd::store
