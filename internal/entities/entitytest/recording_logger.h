/*
 * Collects log calls in memory so that a test can run code against a logger and then examine what
 * was logged. Write appends an Entry under the mutex, and Entries, Messages and LogCount take the
 * same mutex, so a test can read while other threads still log. The readers hand out copies, which
 * later writes do not change. Entries stay in the order in which the writers got the mutex.
 */
#pragma once
// A logger for tests that keeps every entry it is given.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/logger/logger.h"

namespace vvz::entities::entitytest {

struct Entry {
  logger::Level level;
  std::string message;
  logger::Fields fields;

  // The field's value in its text form, or "" when the entry lacks it.
  std::string Field(const std::string& key) const {
    // With duplicate keys the first one wins. A field that holds an empty string gives "" too, so
    // the result cannot tell it from a missing key.
    for (const auto& f : fields) {
      if (f.key != key) continue;
      return std::visit(
          [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            // The last branch takes whatever type the earlier ones did not name, so a type added
            // to the variant must be formattable by fmt or this stops compiling.
            if constexpr (std::is_same_v<T, std::string>) return v;
            else if constexpr (std::is_same_v<T, logger::Raw>) return v.json;
            else if constexpr (std::is_same_v<T, std::nullptr_t>) return "null";
            else if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
            else return fmt::format("{}", v);
          },
          f.value);
    }
    return "";
  }
};

class RecordingLogger final : public logger::Logger, public std::enable_shared_from_this<RecordingLogger> {
 public:
  // True at each level, so code that asks before logging does not skip an entry the test expects.
  bool Enabled(logger::Level) const override { return true; }
  void Write(logger::Level level, std::string message, logger::Fields fields, const std::source_location&) override {
    std::lock_guard lock(mu_);
    entries_.push_back(Entry{level, std::move(message), std::move(fields)});
  }
  // Ends the whole test process, because a noreturn method may not come back to its caller.
  [[noreturn]] void Exit() override { std::abort(); }
  std::string GetLevel() const override { return "debug"; }
  void SetLevel(std::string_view) override {}
  core::Error SetFormat(std::string_view) override { return {}; }
  void StackTrace(std::string_view, std::source_location) override {}
  uint64_t LogCount() const override {
    std::lock_guard lock(mu_);
    return entries_.size();
  }
  // Returns this same object, so entries from derived loggers land in one list; the given fields
  // are not added to them. shared_from_this throws std::bad_weak_ptr unless a shared_ptr owns the
  // object, hence NewRecordingLogger.
  std::shared_ptr<Logger> WithFields(logger::Fields) override { return shared_from_this(); }

  std::vector<Entry> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  // The entries of one level, message texts only.
  std::vector<std::string> Messages(logger::Level level) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : entries_) {
      if (e.level == level) out.push_back(e.message);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

inline std::shared_ptr<RecordingLogger> NewRecordingLogger() { return std::make_shared<RecordingLogger>(); }

}  // namespace vvz::entities::entitytest
