#pragma once
// Line encoders of the structured logger: the console ("text") form and
// the one-object-per-line JSON form.

#include <string>
#include <string_view>

#include "internal/core/time.h"
#include "internal/logger/logger.h"

namespace vvz::logger::structured {

struct Entry {
  Level level = Level::Info;
  core::Time time;
  std::string_view message;
  const Fields* fields = nullptr;  // tags, call pairs, "mid", "caller"
};

// time TAB level TAB message [TAB {"k": v, ...}] LF
std::string EncodeText(const Entry& entry, bool colored);
// {"level":"INFO","time":"...","message":"...","k":v,...} LF
std::string EncodeJSON(const Entry& entry);

// "INFO", "WARN", ...
std::string_view LevelLabel(Level level);
// The escape-sequence colour of a level in coloured text.
int LevelColor(Level level);

// Appends s as a JSON string literal.
void AppendJSONString(std::string& out, std::string_view s);

// "2006-01-02T15:04:05.000-0700" (Z for UTC), the console time form.
std::string ISO8601Millis(const core::Time& t);

}  // namespace vvz::logger::structured
