#pragma once
// The silent logger: discards everything; its fatal calls still end the
// process with exit status 1.

#include <mutex>

#include "internal/logger/logger.h"

namespace vvz::logger::silent {

class SilentLogger final : public Logger, public std::enable_shared_from_this<SilentLogger> {
 public:
  bool Enabled(Level) const override { return false; }
  void Write(Level, std::string, Fields, const std::source_location&) override {}
  [[noreturn]] void Exit() override;
  std::string GetLevel() const override;
  void SetLevel(std::string_view level) override;
  core::Error SetFormat(std::string_view) override { return {}; }
  void StackTrace(std::string_view, std::source_location) override {}
  uint64_t LogCount() const override { return 0; }
  std::shared_ptr<Logger> WithFields(Fields) override { return shared_from_this(); }
  std::shared_ptr<Logger> AddCallerSkipCount(int) { return shared_from_this(); }

 private:
  mutable std::mutex mu_;
  std::string level_ = "debug";
};

// A new silent logger (level "debug").
std::shared_ptr<SilentLogger> New();

}  // namespace vvz::logger::silent
