/*
 * Finds out which form a JSON specification has, checks that the cluster may be changed, and
 * drives the update from preparation to the hand-over to the restart logic. New refuses unusable
 * arguments and builds a Case, the With setters fill in its options, and Exec then reads the
 * stored documents once and passes them by reference through preparation and update. A
 * specification file is first rewritten into the full form, so only two paths remain, full and
 * shard. The preparation leaves its results in the object for the update step, so the setters must
 * come before Exec, and the preparation before the update.
 */
#include "internal/cases/update/update.h"

#include "internal/core/format.h"
#include "internal/entities/keeper/states.h"
#include "internal/logger/silent/silent.h"
#include "internal/terminal/terminal.h"
#include "internal/tracing/span.h"

namespace vvz::cases::update {

namespace {

// Decode returns an error that is true on failure, hence the negation. Strict decoding is what
// tells the forms apart: a key unknown to the tried type makes the try fail instead of being
// passed over.
template <class T>
bool decodesStrictly(std::string_view spec) {
  T out{};
  return !json::Decode(spec, out, json::DecodeOptions{.strict = true});
}

// A keeper that reports no PostgresState counts as unstable, as does one in a state other than the
// three compared here.
bool stableState(const KeeperInfo& info) {
  if (!info.PostgresState) return false;
  const auto& state = info.PostgresState->State;
  return state == entities::keeper::StateLeaderRW || state == entities::keeper::StateFollower ||
         state == entities::keeper::StateReferee;
}

std::string boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

// The order of the tries decides for input that fits more than one form: {} fits the full form,
// whose two parts are both optional, so it is Full. {"pgParameters": {}} has a key the full form
// does not know and falls through to the later tries.
SpecKind CheckSpecType(std::string_view spec) {
  if (decodesStrictly<fullSpec>(spec)) return SpecKind::Full;
  if (decodesStrictly<entities::cluster::ClusterSpecNew>(spec)) return SpecKind::File;
  if (decodesStrictly<ShardSpec>(spec)) return SpecKind::Shard;
  return SpecKind::Invalid;
}

core::Result<std::string> ConvertSpecToOld(std::string_view spec) {
  entities::cluster::ClusterSpecNew file;
  if (auto err = json::Decode(spec, file)) return core::Fail(err);
  auto text = json::TryEncode(file.ConvertToOld());
  if (!text) return core::Fail(text.error());
  return *text;
}

// The silent logger and the terminal prompt are set from the start, so log_ and prompt_ can be
// used without a null check. WithLogger and WithPrompt keep them when given a null logger or an
// empty function.
Case::Case(ClusterStorePtr cs, VersionerPtr versioner, std::string spec, ParamProviderPtr provider,
           std::vector<ValidatorPtr> validators)
    : cs_(std::move(cs)),
      validators_(std::move(validators)),
      versioner_(std::move(versioner)),
      log_(logger::silent::New()),
      spec_(std::move(spec)),
      paramProvider_(std::move(provider)),
      prompt_([](std::string_view q) { return terminal::PromtYesNo(q); }) {}

core::Result<CasePtr> New(ClusterStorePtr cs, VersionerPtr versioner, std::string spec, ParamProviderPtr provider,
                          std::vector<ValidatorPtr> validators) {
  if (!cs) return core::Fail(ErrClusterStoreNil);
  for (const auto& v : validators) {
    if (!v) return core::Fail(ErrValidatorNil);
  }
  if (!versioner) return core::Fail(ErrVersionerNil);
  if (spec.empty()) return core::Fail(ErrInputSpecEmpty);
  return std::make_shared<Case>(std::move(cs), std::move(versioner), std::move(spec), std::move(provider),
                                std::move(validators));
}

Case& Case::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}
Case& Case::WithForce(bool force) {
  force_ = force;
  return *this;
}
Case& Case::WithWait(core::Duration wait) {
  wait_ = wait;
  return *this;
}
Case& Case::WithPatch() {
  patch_ = true;
  return *this;
}
Case& Case::WithUnset(std::vector<std::string> names) {
  unset_ = std::move(names);
  return *this;
}
Case& Case::WithRestartCase(RestartCasePtr restart) {
  restartCase_ = std::move(restart);
  return *this;
}
Case& Case::WithYes(bool yes) {
  yes_ = yes;
  return *this;
}
Case& Case::WithRepairMode(bool repair) {
  repairMode_ = repair;
  return *this;
}
Case& Case::WithWaitTimes(WaitTimes times) {
  waitTimes_ = times;
  return *this;
}
Case& Case::WithPrompt(std::function<core::Result<bool>(std::string_view)> prompt) {
  if (prompt) prompt_ = std::move(prompt);
  return *this;
}

core::Error Case::Exec(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  std::vector<tracing::Attr> attrs{{"wait", wait_.String()},
                            {"patch", boolText(patch_)},
                            {"force", boolText(force_)},
                            {"repairMode", boolText(repairMode_)}};
  if (!unset_.empty()) attrs.emplace_back("unset", core::V(unset_));
  span->AddAttrs(attrs);

  auto docs = cs_->GetTureenAndClusterData(ctx);
  if (!docs) {
    log_->Errorw("get tureen/cluster data", "error", docs.error());
    return span->SetError(docs.error());
  }
  // These are references into docs, not copies: what one step changes in layout or data is what
  // the next step sees.
  auto& [layout, data] = *docs;

  // The form is checked before the state of the groups, so input of no known form is refused
  // without reading the groups from the store.
  const SpecKind kind = CheckSpecType(spec_);
  if (kind == SpecKind::Invalid) return span->SetError(ErrInvalidSpecFormat);
  if (auto err = checkClusterState(ctx)) return span->SetError(err);
  // From here spec_ holds the full form while kind stays File; the code below treats every kind
  // but Shard as full.
  if (kind == SpecKind::File) {
    auto converted = ConvertSpecToOld(spec_);
    if (!converted) return span->SetError(converted.error());
    spec_ = std::move(*converted);
  }

  // Everything the input asks for is built and checked first: a refused
  // input changes nothing, and repair mode never stops the instances for
  // an input it cannot apply.
  const bool shard = kind == SpecKind::Shard;
  if (auto err = shard ? prepareMarloSpec(ctx, layout, data) : prepareVrkSpec(ctx, layout, data)) {
    log_->Errorw("restart wrapper error", "error", err);
    return span->SetError(err);
  }
  if (repairMode_) {
    // The stopped marks are stored before the update step runs, and that step gets this same
    // changed layout.
    layout.StopAllInstances();
    if (auto err = cs_->PutTureenData(ctx, layout)) {
      log_->Errorw("put tureen data error", "error", err);
      return span->SetError(err);
    }
  }
  if (shard) {
    log_->Debug("work with shard spec");
    return span->SetError(restartWrapper(ctx, layout, data, [this](const core::Context& c, TureenData& l,
                                                                   ClusterData& d) { return updateMarloSpec(c, l, d); }));
  }
  log_->Debug("work with full spec");
  return span->SetError(restartWrapper(
      ctx, layout, data, [this](const core::Context& c, TureenData& l, ClusterData& d) { return updateVrkSpec(c, l, d); }));
}

core::Error Case::checkClusterState(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto groups = cs_->GetRepGroups(ctx);
  if (!groups) return span->SetError(core::Errorw(groups.error(), "failed to get repgroups: {}", groups.error()));
  // A failing group does not end the loop: each group is checked and logs its own trouble, and the
  // last error met is returned. No groups at all means no error.
  core::Error last;
  for (const auto& [id, group] : *groups) {
    if (auto err = checkMarloClusterState(ctx, id, group)) last = err;
  }
  return span->SetError(last);
}

// Without force or repair mode the first unstable keeper ends the check with ErrIntermediateState.
// With either of them the group passes with a single warning, but a failure to read its keepers is
// still an error. An empty keeper list counts as ready.
core::Error Case::checkMarloClusterState(const core::Context& parent, int rgID, const RepGroup& group) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"repgroup", group.MarloName}});
  auto keepers = cs_->GetKeepersInfo(ctx, group);
  if (!keepers) {
    log_->Errorw("get shard cluster spec error", "rgID", rgID, "shard", group.MarloName, "error", keepers.error());
    return span->SetError(keepers.error());
  }
  bool intermediate = false;
  for (const auto& info : *keepers) {
    if (stableState(info)) continue;
    if (!force_ && !repairMode_) {
      log_->Errorw("repgroup in an intermediate state", "rgID", rgID, "shard", group.MarloName);
      return span->SetError(ErrIntermediateState);
    }
    intermediate = true;
  }
  if (intermediate) {
    log_->Warnw("repgroup in an intermediate state", "rgID", rgID, "shard", group.MarloName);
  } else {
    log_->Debugw("repgroup ready to update", "rgID", rgID, "shard", group.MarloName);
  }
  return {};
}

}  // namespace vvz::cases::update
