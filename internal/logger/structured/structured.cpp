/*
 * Writes log entries through one backend shared by the whole process. Logger objects hold only
 * their tags; level, format, counter and output callbacks are common, so changing them through one
 * logger affects all. An entry passes from Write to WriteEntries, which merges tags with the
 * call's fields, masks secrets, adds the shared id and caller, encodes each message and hands the
 * line to the output.
 */
#include "internal/logger/structured/structured.h"

#include "internal/core/secret.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>

#include "internal/logger/structured/encoder.h"
#include "internal/logger/structured/stack.h"
#include "internal/util/uuid/uuid.h"

namespace vvz::logger::structured {
namespace {

enum class Format { Text, JSON };

void WriteStderr(std::string_view line) {
  while (!line.empty()) {
    // A write may take only part of the line, so the loop continues with the rest. An interrupted
    // write is retried; any other error drops what remains, as there is nowhere left to report it.
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

struct Backend {
  std::mutex mu;  // every logging call, With, SetLevel and SetFormat
  // Atomic because Enabled and GetLevel read it without the mutex. WriteEntries calls Enabled
  // while holding the mutex, so locking there would deadlock.
  std::atomic<int> level{static_cast<int>(Level::Debug)};
  std::atomic<uint64_t> count{0};
  Format format = Format::Text;
  BackendOptions options;
  bool textColored = false;  // what the text format gets: options.colored as built
};

Backend& TheBackend() {
  static Backend* backend = [] {
    auto* b = new Backend;  // lives until exit, so logging from late destructors is safe
    b->options = DefaultBackendOptions();
    b->textColored = b->options.colored;
    return b;
  }();
  return *backend;
}

// Names match exactly, in lower case. "fatal" is not accepted, so it cannot be set as the
// threshold.
std::optional<Level> ParseLevel(std::string_view name) {
  if (name == "debug") return Level::Debug;
  if (name == "info") return Level::Info;
  if (name == "warn") return Level::Warn;
  if (name == "error") return Level::Error;
  return std::nullopt;
}

}  // namespace

BackendOptions DefaultBackendOptions() {
  BackendOptions o;
  o.output = WriteStderr;
  o.now = [] { return core::Time::Now(); };
  o.new_mid = [] { return util::uuid::NewV7().String(); };
  o.colored = ColourWanted(::isatty(STDERR_FILENO) == 1, std::getenv("NO_COLOR"));
  return o;
}

// An empty NO_COLOR counts as unset: on a terminal, "" keeps colour and "1" turns it off.
bool ColourWanted(bool terminal, const char* no_color) { return terminal && (!no_color || !*no_color); }

void ResetBackend(BackendOptions options) {
  auto& b = TheBackend();
  std::lock_guard lock(b.mu);
  auto defaults = DefaultBackendOptions();
  // Missing callbacks are filled in because WriteEntries calls them without checking. The colour
  // choice is taken as given.
  if (!options.output) options.output = defaults.output;
  if (!options.now) options.now = defaults.now;
  if (!options.new_mid) options.new_mid = defaults.new_mid;
  b.options = std::move(options);
  b.textColored = b.options.colored;
  b.format = Format::Text;
  b.level = static_cast<int>(Level::Debug);
  b.count = 0;
}

std::string CallerOf(const std::source_location& loc) {
  std::string_view file = loc.file_name() ? loc.file_name() : "";
  if (file.empty() || loc.line() == 0) return "";
  // Keep the last directory and the file name.
  size_t last = file.find_last_of('/');
  if (last != std::string_view::npos && last > 0) {
    size_t prev = file.find_last_of('/', last - 1);
    if (prev != std::string_view::npos) file = file.substr(prev + 1);
  }
  return fmt::format("{}:{}", file, loc.line());
}

// A pair whose key already exists replaces the value in place; new keys go to the end. Tags a=1,
// b=2 with pairs b=3, c=4 give a=1, b=3, c=4. The search covers pairs already added, so for a
// repeated key the last value wins.
Fields MergeFields(const Fields& tags, Fields pairs) {
  Fields out = tags;
  for (auto& p : pairs) {
    bool replaced = false;
    for (auto& f : out) {
      if (f.key == p.key) {
        f.value = std::move(p.value);
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(std::move(p));
  }
  return out;
}

std::shared_ptr<Logger> NewLogger() {
  TheBackend();
  return std::make_shared<Logger>(Fields{});
}

bool Logger::Enabled(Level level) const {
  return level == Level::Fatal || static_cast<int>(level) >= TheBackend().level.load();
}

void Logger::Write(Level level, std::string message, Fields fields, const std::source_location& loc) {
  std::vector<std::string> messages;
  messages.push_back(std::move(message));
  WriteEntries(level, std::move(messages), std::move(fields), loc);
}

void Logger::WriteEntries(Level level, std::vector<std::string> messages, Fields pairs,
                          const std::source_location& loc) {
  if (messages.empty()) return;
  auto& b = TheBackend();
  // Held until all messages are out, which keeps one call's lines together. The callbacks run
  // under this lock, so they must not log through this logger or they would deadlock.
  std::lock_guard lock(b.mu);
  Fields fields = MergeFields(tags_, std::move(pairs));
  // No secret reaches a log line: messages and text fields go through the
  // one masker.
  for (auto& f : fields) {
    if (auto* text = std::get_if<std::string>(&f.value)) *text = core::MaskSecrets(*text);
    if (auto* raw = std::get_if<Raw>(&f.value)) raw->json = core::MaskSecrets(raw->json);
  }
  // Made once per call, so all messages of the call carry the same id.
  fields.push_back(Field{"mid", b.options.new_mid()});
  if (auto caller = CallerOf(loc); !caller.empty()) fields.push_back(Field{"caller", std::move(caller)});
  for (const auto& text : messages) {
    // Checked again under the lock, since the level may have changed after the caller's test.
    if (!Enabled(level)) continue;
    const std::string message = core::MaskSecrets(text);
    // The entry refers to the masked message and the fields, so both must outlive the output call.
    // The time is taken afresh for each message.
    Entry entry{level, b.options.now(), message, &fields};
    b.options.output(b.format == Format::Text ? EncodeText(entry, b.options.colored) : EncodeJSON(entry));
    if (level == Level::Fatal) break;  // the process ends after the first fatal entry
    b.count.fetch_add(1);
  }
}

void Logger::Exit() {
  // Every line has already been written in one piece with write(2). What
  // the program wrote to its standard streams is flushed; then the process
  // ends at once, without running other threads' clean-up under their feet.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(1);
}

std::string Logger::GetLevel() const {
  return std::string(LevelName(static_cast<Level>(TheBackend().level.load())));
}

void Logger::SetLevel(std::string_view name) {
  auto& b = TheBackend();
  std::lock_guard lock(b.mu);
  // An unknown name leaves the current level in place.
  if (auto level = ParseLevel(name)) b.level = static_cast<int>(*level);
}

core::Error Logger::SetFormat(std::string_view name) {
  auto& b = TheBackend();
  std::lock_guard lock(b.mu);
  if (name == "text") {
    b.format = Format::Text;
    b.options.colored = b.textColored;
  } else {
    b.format = Format::JSON;
  }
  return {};
}

void Logger::StackTrace(std::string_view level_name, std::source_location loc) {
  Level level = Level::Debug;
  if (level_name == "info") level = Level::Info;
  else if (level_name == "warn") level = Level::Warn;
  else if (level_name == "error") level = Level::Error;
  // Each line is a separate Write and so gets its own id, with the position passed in as caller.
  for (auto& line : StackLines(CaptureStack(4096))) {
    if (!Enabled(level)) continue;
    Write(level, std::move(line), {}, loc);
  }
}

uint64_t Logger::LogCount() const { return TheBackend().count.load(); }

std::shared_ptr<logger::Logger> Logger::WithFields(Fields fields) {
  auto& b = TheBackend();
  std::lock_guard lock(b.mu);
  // The new logger gets its own merged copy of the tags; this one keeps its tags unchanged.
  return std::make_shared<Logger>(MergeFields(tags_, std::move(fields)));
}

}  // namespace vvz::logger::structured
