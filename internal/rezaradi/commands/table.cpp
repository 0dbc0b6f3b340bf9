/*
 * Looks up a remote command by name and runs its type-erased handler, turning an unknown name or a
 * thrown exception into an error reply, so that neither gets out of Exec as a fault.
 */
#include "internal/rezaradi/commands/table.h"

#include "internal/logger/silent/silent.h"

namespace vvz::rezaradi::commands {

Manager::Manager() : log_(logger::silent::New()) {}

Manager& Manager::WithLogger(logger::LoggerPtr log) {
  // Exec uses log_ without a check, so a null argument must leave the current logger in place.
  if (log) log_ = std::move(log);
  return *this;
}

Manager& Manager::WithRawMethod(const std::string& name, Handler handler) {
  handlers_[name] = std::move(handler);
  return *this;
}

DataRPC Manager::Exec(const core::Context& ctx, const std::string& method, const ordered_json& params) const {
  DataRPC out;
  auto it = handlers_.find(method);
  if (it == handlers_.end()) {
    out.Error = kUnknownMethod;
    return out;
  }
  try {
    return it->second(ctx, params);
  } catch (const std::exception& e) {
    log_->Errorw("remote command failed", "method", method, "error", e.what());
    out = DataRPC{};
    out.Error = e.what();
  } catch (...) {
    log_->Errorw("remote command failed", "method", method, "error", "unknown fault");
    out = DataRPC{};
    out.Error = "unknown fault";
  }
  return out;
}

}  // namespace vvz::rezaradi::commands
