#pragma once
// The table of remote commands: method names mapped to command functions,
// each taking a context and a parameter record of its own type and giving
// a result and an error. Exec decodes the request's raw parameters into a
// zero-valued record (keys it lacks ignored, missing keys left zero, null
// leaving the whole record zero) and turns the outcome into the DataRPC
// that the command queue keeps for the caller to poll.

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/json/json.h"
#include "internal/logger/logger.h"
#include "pkg/dto/rezaradi/rezaradi.h"

namespace vvz::rezaradi::commands {

using dto::rezaradi::DataRPC;
using json::ordered_json;

inline constexpr const char* kUnknownMethod = "unknown method";
inline constexpr const char* kInvalidParams = "invalid params";

class Manager {
 public:
  // The type-erased entry: raw parameters in, the stored reply out.
  using Handler = std::function<DataRPC(const core::Context&, const ordered_json&)>;

  Manager();

  // Replaces the logger when one is given.
  Manager& WithLogger(logger::LoggerPtr log);
  // Adds or replaces an entry.
  Manager& WithRawMethod(const std::string& name, Handler handler);
  template <typename Params, typename Result>
  Manager& WithMethod(const std::string& name,
                      std::function<std::pair<Result, core::Error>(const core::Context&, const Params&)> fn) {
    return WithRawMethod(name, [fn = std::move(fn)](const core::Context& ctx, const ordered_json& raw) {
      DataRPC out;
      Params params{};
      if (!raw.is_null()) {
        if (auto err = json::FromJSON(raw, params)) {
          out.Error = kInvalidParams;
          return out;
        }
      }
      auto [result, err] = fn(ctx, params);
      if (err) {
        out.Error = err.Text();
        return out;
      }
      out.IsSuccess = true;
      out.Data = json::ToJSON(result);
      return out;
    });
  }

  // Runs the method; every failure, a fault inside the command included,
  // ends up in the reply.
  DataRPC Exec(const core::Context& ctx, const std::string& method, const ordered_json& params) const;

  const logger::LoggerPtr& Logger() const { return log_; }

 private:
  std::map<std::string, Handler> handlers_;
  logger::LoggerPtr log_;
};
using ManagerPtr = std::shared_ptr<Manager>;

}  // namespace vvz::rezaradi::commands
