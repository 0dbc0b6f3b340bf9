#pragma once
// The structured logger: the Logger that really writes. One back end per
// process (output, level, format, entry counter and one lock); instances
// differ only in the tags that With attaches.
//
//   auto log = structured::NewLogger();
//   log->SetLevel("info");
//   log->With("shard", "shard-1")->Infow("moved", "count", 3);
//
// Entries go to standard error as console lines ("text", the default) or
// one JSON object per line ("json"); every logging call stamps its
// entries with a fresh time-ordered UUID under "mid" and the caller's
// position under "caller".

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/core/time.h"
#include "internal/logger/logger.h"

namespace vvz::logger::structured {

class Logger final : public logger::Logger {
 public:
  explicit Logger(Fields tags) : tags_(std::move(tags)) {}

  bool Enabled(Level level) const override;
  void Write(Level level, std::string message, Fields fields, const std::source_location& loc) override;
  void WriteEntries(Level level, std::vector<std::string> messages, Fields fields,
                    const std::source_location& loc) override;
  [[noreturn]] void Exit() override;
  std::string GetLevel() const override;
  void SetLevel(std::string_view level) override;
  core::Error SetFormat(std::string_view format) override;
  void StackTrace(std::string_view level, std::source_location loc = std::source_location::current()) override;
  uint64_t LogCount() const override;
  std::shared_ptr<logger::Logger> WithFields(Fields fields) override;

  const Fields& Tags() const { return tags_; }

 private:
  Fields tags_;
};

// A new instance with no tags, writing through the process-wide back end.
std::shared_ptr<Logger> NewLogger();

// What the back end is built from. The defaults are the process's: lines
// to standard error, the local clock, version-7 UUIDs, coloured levels
// when standard error is a terminal and NO_COLOR is unset or empty. The
// text format keeps the choice; nothing turns colours on for a pipe.
struct BackendOptions {
  std::function<void(std::string_view line)> output;  // one whole line per call
  std::function<core::Time()> now;
  std::function<std::string()> new_mid;
  bool colored = false;
};
BackendOptions DefaultBackendOptions();
// Levels are coloured on a terminal unless NO_COLOR holds a value.
bool ColourWanted(bool terminal, const char* no_color);

// Replaces the process-wide back end as process start would build it
// (level debug, format text, counter 0). For tests that capture lines.
void ResetBackend(BackendOptions options);

// "dir/file.cpp:42" for a source position; empty when there is none.
std::string CallerOf(const std::source_location& loc);

// Fields of one call: the tags, then the pairs (a repeated key replaces
// the earlier value in place).
Fields MergeFields(const Fields& tags, Fields pairs);

}  // namespace vvz::logger::structured
