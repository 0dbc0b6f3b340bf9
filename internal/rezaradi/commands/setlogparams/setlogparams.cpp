/*
 * Applies the requested format and then the level to the shared logger; a format failure returns
 * before the level is touched.
 */
#include "internal/rezaradi/commands/setlogparams/setlogparams.h"

namespace vvz::rezaradi::commands::setlogparams {

std::pair<SetLogCmdResult, core::Error> SetCmd::Exec(const core::Context&, const Params& params) const {
  SetLogCmdResult out;
  if (!params.LogFormat.empty()) {
    // Any non-empty value other than "text" selects json.
    if (auto err = log_->SetFormat(params.LogFormat == "text" ? "text" : "json")) {
      log_->Errorw("failed to set log format", "error", err);
      out.Problems = std::vector<std::string>{err.Text()};
      return {out, err};
    }
  }
  // Other values, including an empty one, keep the current level.
  if (params.LogLevel == "debug" || params.LogLevel == "info" || params.LogLevel == "warn" ||
      params.LogLevel == "error") {
    log_->SetLevel(params.LogLevel);
  }
  out.Done = std::vector<std::string>{"log params set"};
  return {out, {}};
}

}  // namespace vvz::rezaradi::commands::setlogparams
