#pragma once
// "set.log.params": the daemon's log level and format, for the whole
// process until the next change.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/json/descriptor.h"
#include "internal/logger/logger.h"

namespace vvz::rezaradi::commands::setlogparams {

struct Params {
  std::string LogLevel;
  std::string LogFormat;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("LogLevel", &Params::LogLevel), json::Field("LogFormat", &Params::LogFormat));
  }
};

// Problems and Done of the commands that report per item; an empty list
// is written as null.
struct SetLogCmdResult {
  std::optional<std::vector<std::string>> Problems;
  std::optional<std::vector<std::string>> Done;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("Problems", &SetLogCmdResult::Problems),
                           json::Field("Done", &SetLogCmdResult::Done));
  }
};

class SetCmd {
 public:
  explicit SetCmd(logger::LoggerPtr log) : log_(std::move(log)) {}
  std::pair<SetLogCmdResult, core::Error> Exec(const core::Context& ctx, const Params& params) const;

 private:
  logger::LoggerPtr log_;
};

}  // namespace vvz::rezaradi::commands::setlogparams
