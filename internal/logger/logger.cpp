/*
 * Gives each level its lower-case name, and "unknown" for a value outside the enumeration.
 */
#include "internal/logger/logger.h"

namespace vvz::logger {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
    case Level::Fatal: return "fatal";
  }
  return "unknown";
}

}  // namespace vvz::logger
