#include "internal/keeper/param_check.h"

#include <algorithm>

#include "internal/core/format.h"
#include "internal/core/strings.h"
#include "internal/keeper/keeper.h"
#include "internal/tracing/span.h"

namespace vvz::keeper {
namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string KeptText(const pgmanager::FileSettingError& e) {
  return fmt::format("parameter {} = '{}' refused by the server ({}), kept out of postgresql.conf", e.Name, e.Setting,
                     e.Reason);
}

std::string OtherText(const pgmanager::FileSettingError& e) {
  if (e.Name.empty()) return fmt::format("{} line {}: {}", e.File, e.Line, e.Reason);
  return fmt::format("{} line {}: parameter {} = '{}' refused by the server ({})", e.File, e.Line, e.Name, e.Setting,
                     e.Reason);
}

constexpr int kReviewRounds = 3;

bool IsPostgresqlConf(const std::string& file) { return file == "postgresql.conf" || file.ends_with("/postgresql.conf"); }

}  // namespace

const std::string* FindParameter(const entities::keeper::ParameterMap& params, const std::string& name) {
  if (auto it = params.find(name); it != params.end()) return &it->second;
  const std::string lower = Lower(name);
  for (const auto& [k, v] : params) {
    if (Lower(k) == lower) return &v;
  }
  return nullptr;
}

entities::keeper::ParameterMap RefusedParameters::Filter(entities::keeper::ParameterMap wanted,
                                                         const entities::keeper::Parameters& applied) {
  std::lock_guard lock(mu_);
  std::erase_if(kept_, [&](const Refusal& r) {
    const std::string* want = FindParameter(wanted, r.name);
    return !want || *want != r.value;
  });
  for (const auto& r : kept_) {
    const std::string* before = applied ? FindParameter(*applied, r.name) : nullptr;
    const bool keep = before && *before != r.value;
    for (auto it = wanted.begin(); it != wanted.end();) {
      if (Lower(it->first) != r.name) {
        ++it;
      } else if (keep) {
        (it++)->second = *before;
      } else {
        it = wanted.erase(it);
      }
    }
  }
  return wanted;
}

std::vector<std::string> RefusedParameters::Record(const std::vector<pgmanager::FileSettingError>& found,
                                                   const entities::keeper::Parameters& applied) {
  const core::Time now = clock_->Now();
  std::lock_guard lock(mu_);
  std::vector<Refusal> others;
  std::vector<std::string> fresh;
  for (const auto& e : found) {
    const std::string* value = applied && !e.Name.empty() ? FindParameter(*applied, e.Name) : nullptr;
    if (value && *value == e.Setting && IsPostgresqlConf(e.File)) {
      const std::string name = Lower(e.Name);
      auto it = std::find_if(kept_.begin(), kept_.end(), [&](const Refusal& r) { return r.name == name; });
      if (it == kept_.end()) {
        kept_.push_back(Refusal{name, e.Setting, KeptText(e), now});
      } else if (it->value != e.Setting) {
        *it = Refusal{name, e.Setting, KeptText(e), now};
      }
      fresh.push_back(e.Name);
      continue;
    }
    const std::string text = OtherText(e);
    auto known = std::find_if(others_.begin(), others_.end(), [&](const Refusal& r) { return r.text == text; });
    others.push_back(Refusal{Lower(e.Name), e.Setting, text, known == others_.end() ? now : known->since});
  }
  others_ = std::move(others);
  return fresh;
}

std::vector<entities::keeper::Error> RefusedParameters::Errors() const {
  std::lock_guard lock(mu_);
  std::vector<entities::keeper::Error> out;
  for (const auto* list : {&kept_, &others_}) {
    for (const auto& r : *list) out.push_back(entities::keeper::Error{r.text, r.since});
  }
  return out;
}

// ---- the keeper's side ----

std::vector<entities::keeper::Error> Keeper::Errors() const {
  auto out = errs_->read();
  for (auto& e : refused_->Errors()) out.push_back(std::move(e));
  return out;
}

ParameterMap Keeper::WantedPGParameters(const ShardData& data) {
  return refused_->Filter(CreatePGParameters(data), pgm()->CurParameters());
}

core::Error Keeper::startInstance(const core::Context& ctx, const ShardData& data) {
  auto pgm = this->pgm();
  const ParameterMap wanted = WantedPGParameters(data);
  pgm->SetParameters(wanted);
  // What the file held before: the values the instance last ran with, or
  // that the last check let through.
  auto previous = pgm->ConfiguredParameters();
  fileSettingsUnreviewed_ = true;
  auto err = pgm->StartTmpMerged(ctx);
  if (!err || !previous || previous->empty()) return err;
  // A value the server cannot take ends a start but not a reload. So the
  // instance is started once more with the previous values of what
  // changed; the next configuration update brings the new values in with
  // a reload, whose check keeps out what the server refuses.
  ParameterMap fallback = wanted;
  std::vector<std::string> changed;
  for (const auto& [name, value] : wanted) {
    const std::string* before = FindParameter(*previous, name);
    if (before && *before == value) continue;
    changed.push_back(name);
    if (before) {
      fallback[name] = *before;
    } else {
      fallback.erase(name);
    }
  }
  if (changed.empty() || ctx.Err()) return err;
  log_->Warnw("failed to start postgres with the new parameters, starting with the previous ones", "params", changed,
              "error", err);
  pgm->SetParameters(fallback);
  if (auto again = pgm->StartTmpMerged(ctx)) {
    pgm->SetParameters(wanted);
    return err;
  }
  return {};
}

void Keeper::reviewFileSettings(const core::Context& ctx, bool reloaded, const entities::keeper::Parameters& before) {
  if (!reloaded && !fileSettingsUnreviewed_.load()) return;
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  const auto cfg = config();
  auto pgm = this->pgm();
  fileSettingsUnreviewed_ = false;
  // The server stops reading the files at an unknown parameter, so what
  // else it refuses shows once that is gone: a few rounds.
  for (int round = 0; round < kReviewRounds; ++round) {
    auto found = pgm->FileSettingErrors(sctx, entities::keeper::IsRefereeRole(cfg->InitialRole));
    if (!found) {
      fileSettingsUnreviewed_ = true;
      log_->Errorw("failed to read the server's file settings", "error", found.error());
      span->SetError(found.error());
      return;
    }
    const entities::keeper::Parameters applied = pgm->CurParameters();
    const auto refused = refused_->Record(*found, applied);
    if (refused.empty() || !applied) return;
    ParameterMap reverted = *applied;
    for (const auto& name : refused) {
      const std::string* value = FindParameter(*applied, name);
      const std::string* earlier = before ? FindParameter(*before, name) : nullptr;
      log_->Warnw("the server refused a parameter, it is kept out of postgresql.conf", "param", name, "value",
                  value ? *value : std::string());
      if (earlier && value && *earlier != *value) {
        reverted[name] = *earlier;
      } else {
        reverted.erase(name);
      }
    }
    pgm->SetParameters(reverted);
    if (auto err = pgm->Reload(sctx)) {
      fileSettingsUnreviewed_ = true;
      log_->Errorw("failed to reload postgres instance", "error", err);
      span->SetError(err);
      return;
    }
  }
  // Still more refused after the last round: the next step goes on.
  fileSettingsUnreviewed_ = true;
}

}  // namespace vvz::keeper
