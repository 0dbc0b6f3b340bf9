/*
 * Implements the logger interface in memory: Write appends an entry and raises the count, and
 * Entries hands back a copy for the test to inspect. Write does not look at the level; the
 * threshold is applied in Enabled, which the caller has to ask first.
 */
#pragma once
// A logger for the display's tests: keeps its entries (or writes them to
// standard error) and counts them like the real one.

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "internal/logger/logger.h"

namespace vvz::waiting::testing {

class RecordingLogger final : public logger::Logger {
 public:
  struct Entry {
    logger::Level level;
    std::string message;
  };
  explicit RecordingLogger(std::string level = "debug", bool to_stderr = false)
      : level_(std::move(level)), to_stderr_(to_stderr) {}

  // Takes mu_ by way of Threshold and GetLevel, so it must not be called with the lock held:
  // std::mutex is not recursive.
  bool Enabled(logger::Level level) const override { return level >= Threshold(); }
  void Write(logger::Level level, std::string message, logger::Fields, const std::source_location&) override {
    std::lock_guard lock(mu_);
    // Printing comes before the push, which moves the message away.
    if (to_stderr_) std::fprintf(stderr, "%s: %s\n", std::string(logger::LevelName(level)).c_str(), message.c_str());
    entries_.push_back({level, std::move(message)});
    ++count_;
  }
  // Ends the process without running destructors or exit handlers, so the kept entries are lost.
  [[noreturn]] void Exit() override { std::_Exit(1); }
  std::string GetLevel() const override {
    std::lock_guard lock(mu_);
    return level_;
  }
  void SetLevel(std::string_view level) override {
    std::lock_guard lock(mu_);
    level_ = std::string(level);
  }
  core::Error SetFormat(std::string_view) override { return {}; }
  void StackTrace(std::string_view, std::source_location) override {}
  // Read without the lock, which is why the count is atomic.
  uint64_t LogCount() const override { return count_; }
  std::shared_ptr<Logger> WithFields(logger::Fields) override { return nullptr; }

  std::vector<Entry> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  logger::Level Threshold() const {
    std::string l = GetLevel();
    if (l == "debug") return logger::Level::Debug;
    if (l == "info") return logger::Level::Info;
    if (l == "warn") return logger::Level::Warn;
    // Any other level name counts as "error".
    return logger::Level::Error;
  }
  mutable std::mutex mu_;
  std::string level_;
  bool to_stderr_;
  std::vector<Entry> entries_;
  std::atomic<uint64_t> count_{0};
};

}  // namespace vvz::waiting::testing
