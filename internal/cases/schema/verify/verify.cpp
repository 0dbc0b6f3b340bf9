/*
 * Runs a set of checks and gathers a pass or fail under each check's name. WithFilter and
 * WithLogger set up the case; Exec then asks the registry for the checks, runs them one after
 * another and logs those that fail. A failing check only marks its own result, while a check that
 * cannot be built fails the whole call.
 */
#include "internal/cases/schema/verify/verify.h"

#include <algorithm>

#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::cases::schema::verify {

Case::Case(RegistryPtr registry) : log_(logger::silent::New()), registry_(std::move(registry)) {}

Case& Case::WithFilter(const std::vector<std::string>& types) {
  for (const auto& t : types) {
    if (std::find(checksTypes_.begin(), checksTypes_.end(), t) == checksTypes_.end()) checksTypes_.push_back(t);
  }
  return *this;
}

Case& Case::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}

core::Result<Results> Case::Exec(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  if (checksTypes_.empty()) checksTypes_ = registry_->ListChecksTypes();
  std::sort(checksTypes_.begin(), checksTypes_.end());

  std::vector<CheckPtr> checks;
  checks.reserve(checksTypes_.size());
  // All are built before the first one runs, so an unknown type ends the call with no check
  // executed.
  for (const auto& t : checksTypes_) {
    auto check = registry_->GetCheck(t);
    if (!check) return core::Fail(span->SetError(check.error()));
    checks.push_back(std::move(*check));
  }

  Results results;
  for (const auto& check : checks) {
    const std::string name = check->Name();
    auto err = check->Exec(ctx);
    if (err) {
      span->SetError(err);
      log_->Errorw("check failed", "type", check->Type(), "error", err);
    }
    results[name] = !err;
  }
  return results;
}

CasePtr New(RegistryPtr registry) { return std::make_shared<Case>(std::move(registry)); }

}  // namespace vvz::cases::schema::verify
