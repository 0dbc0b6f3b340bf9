// Building the new specification (replacement or merge patch) and checking
// it against the current one, before anything is changed.

#include <fmt/format.h>

#include "internal/cases/update/update.h"
#include "internal/core/format.h"
#include "internal/tracing/span.h"

namespace vvz::cases::update {

namespace {

// The document with the merge patch applied: objects merged member by
// member, a member set to null removed, lists and plain values replaced.
template <class T>
core::Result<json::ordered_json> mergePatch(const T& current, std::string_view patch, std::string_view what) {
  // Goes through JSON text so that the patch works on the same member names as the stored form.
  // For example {"a":1,"b":2} with the patch {"b":null,"c":3} becomes {"a":1,"c":3}.
  auto text = json::TryEncode(current);
  if (!text) {
    return core::Fail(core::Errorw(text.error(), "failed to marshal {} spec: {}", what, text.error()));
  }
  auto doc = json::Parse(*text);
  if (!doc) return core::Fail(core::Errorw(doc.error(), "failed to merge patch {} spec: {}", what, doc.error()));
  auto change = json::Parse(patch);
  if (!change) {
    return core::Fail(core::Errorw(change.error(), "failed to merge patch {} spec: {}", what, change.error()));
  }
  doc->merge_patch(*change);
  return *doc;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

// Builds the complete new specification and returns it only if validateSpec accepts it. The
// caller's current is changed on the way: its users are filled in, and prepareVrkSpec later
// compares passwords with exactly that list.
core::Result<fullSpec> Case::constructNewSpec(const core::Context& parent, std::string_view spec,
                                              ClusterSpec& current, const TureenSpec& currentTureen) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  current.FillUsersIfNotExists();
  // Copied after the users are filled in, so that the patch and the validation both see them.
  fullSpec now{currentTureen, current};
  fullSpec next;
  if (patch_) {
    auto patched = patchVrkSpec(ctx, now, spec);
    if (!patched) {
      return core::Fail(span->SetError(core::Errorw(patched.error(), "failed to patch vrk spec: {}", patched.error())));
    }
    next = std::move(*patched);
  } else if (auto err = json::Decode(spec, next)) {
    // A replacement is decoded into an empty fullSpec: what the text leaves out is not taken over
    // from the current specification, unlike with a patch.
    return core::Fail(span->SetError(core::Errorw(err, "failed to unmarshal vrk spec: {}", err)));
  }
  if (auto err = validateSpec(ctx, next, now)) {
    return core::Fail(span->SetError(core::Errorw(err, "failed to validate vrk spec: {}", err)));
  }
  return next;
}

// Takes current by value, so filling in its users here does not reach the caller. The users have
// to be in the document before the merge, or a patch that leaves them out would produce a
// specification without them.
core::Result<fullSpec> Case::patchVrkSpec(const core::Context& parent, fullSpec current, std::string_view patch) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  if (current.ClusterSpec) current.ClusterSpec->FillUsersIfNotExists();
  auto doc = mergePatch(current, patch, "vrk");
  if (!doc) return core::Fail(span->SetError(doc.error()));
  fullSpec next;
  if (auto err = json::FromJSON(*doc, next)) {
    return core::Fail(span->SetError(core::Errorw(err, "failed to unmarshal patched vrk spec: {}", err)));
  }
  // Set after the merge, so it overrides both the stored value and one given in the patch. The
  // replacement path in constructNewSpec does not do this.
  if (next.ClusterSpec) next.ClusterSpec->MarloSpec.AutomaticPgRestart = false;
  return next;
}

// The same merge for the shard specification alone. The result is not validated here;
// prepareMarloSpec does that with the whole cluster specification around it.
core::Result<ShardSpec> Case::patchMarloSpec(const core::Context& parent, const ShardSpec& current,
                                             std::string_view patch) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto doc = mergePatch(current, patch, "cluster");
  if (!doc) return core::Fail(span->SetError(doc.error()));
  ShardSpec next;
  if (auto err = json::FromJSON(*doc, next)) {
    return core::Fail(span->SetError(core::Errorw(err, "failed to unmarshal patched cluster spec: {}", err)));
  }
  return next;
}

// Checks next against current and also adjusts it: defaults and fixes are written into next, which
// the caller goes on to use. current is a copy, so changes to it stay here. After an error next
// may be partly adjusted.
core::Error Case::validateSpec(const core::Context& parent, fullSpec& next, fullSpec current) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  if (!next.TureenSpec || !next.ClusterSpec || !current.TureenSpec || !current.ClusterSpec) {
    return span->SetError(ErrSpecNil);
  }
  // Defaults go in before the comparison, so a new layout that leaves a setting out is compared by
  // the default it would get.
  entities::cluster::AdjustTureenSpecDefaults(log_, *next.TureenSpec);
  // A stored layout written without some setting runs with its default:
  // that default is what the new one is compared with.
  TureenSpec stored = *current.TureenSpec;
  entities::cluster::AdjustTureenSpecDefaults(log_, stored);
  if (auto err = validateImmutableTureenFields(ctx, stored, *next.TureenSpec)) {
    return span->SetError(err);
  }
  current.ClusterSpec->FillUsersIfNotExists();
  next.ClusterSpec->FillUsersIfNotExists();
  const auto& nowUsers = current.ClusterSpec->Users;
  const auto& newUsers = next.ClusterSpec->Users;
  // Users can be neither added nor removed: the counts must match and every current name must be
  // found in the new list. Passwords are not compared here, as they may change; prepareVrkSpec
  // restricts that.
  if (nowUsers.size() != newUsers.size()) return span->SetError(ErrDifferentUsersTotal);
  for (const auto& user : nowUsers) {
    auto found = entities::cluster::GetUser(newUsers, user.Name);
    if (!found) return span->SetError(core::Errorf("user {} not found in new spec", core::Quote(user.Name)));
    if (found->AuthMethod != user.AuthMethod) {
      return span->SetError(core::Errorf("AuthMethod is immutable, current: {}, new: {}", user.AuthMethod.String(),
                                         found->AuthMethod.String()));
    }
  }
  if (auto err = validateImmutableClusterFields(ctx, *current.ClusterSpec, *next.ClusterSpec)) {
    return span->SetError(err);
  }
  // Has to come before ValidateAndFix, which gets the provider by dereferencing this pointer.
  if (!paramProvider_) return span->SetError(core::New("no parameter provider"));
  const auto repfactor = static_cast<uint16_t>(next.TureenSpec->Repfactor.value_or(1));
  // Runs before the shard check and the validators, so that they see the values as fixed and not
  // as given.
  if (auto err = next.ClusterSpec->ValidateAndFix(ctx, log_, repfactor, *paramProvider_)) return span->SetError(err);
  if (auto err = next.ClusterSpec->MarloSpec.Validate(ctx)) {
    return span->SetError(core::Errorw(err, "failed to validate shard spec: {}", err));
  }
  // Absent parameters become an empty set, so the validators run in that case too.
  const PgParameters params = next.ClusterSpec->MarloSpec.PGParameters.value_or(PgParameters{});
  for (const auto& v : validators_) {
    if (auto err = v->ValidatePgParameters(ctx, params)) {
      return span->SetError(core::Errorw(err, "failed to validate PgParameters: {}", err));
    }
  }
  return {};
}

// Gathers every changed field before failing, so that one error names them all: a new DataDir and
// PGsInitialPort give "DataDir, PGsInitialPort cannot be changed". The caller must fill in
// defaults on both sides first.
core::Error Case::validateImmutableTureenFields(const core::Context& parent, const TureenSpec& current,
                                                const TureenSpec& next) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  std::vector<std::string> changed;
  // A missing Repfactor means no change. The other three fields are compared directly.
  if (next.Repfactor && next.Repfactor != current.Repfactor) changed.emplace_back("Repfactor");
  if (next.DataDir != current.DataDir) changed.emplace_back("DataDir");
  if (next.PGsInitialPort != current.PGsInitialPort) changed.emplace_back("PGsInitialPort");
  if (next.LumoInitialPort != current.LumoInitialPort) changed.emplace_back("LumoInitialPort");
  if (changed.empty()) return {};
  return span->SetError(core::Errorf("{} cannot be changed", joined(changed)));
}

core::Error Case::validateImmutableClusterFields(const core::Context& parent, const ClusterSpec& current,
                                                 const ClusterSpec& next) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  const auto& want = next.MarloSpec.MaxSynchronousStandbys;
  // Leaving the value out is accepted even if one is stored; only a given value that differs is
  // refused.
  if (want && want != current.MarloSpec.MaxSynchronousStandbys) {
    return span->SetError(core::Errorf("{} cannot be changed", "MaxSynchronousStandbys"));
  }
  return {};
}

// Prepares the update of the whole specification. The results go into members only after the last
// check, so a failed call leaves serversUntouched_ and newFull_ as they were. data is not constant
// because constructNewSpec fills in the users of data.Spec.
core::Error Case::prepareVrkSpec(const core::Context& ctx, const TureenData& layout, ClusterData& data) {
  auto next = constructNewSpec(ctx, spec_, data.Spec, layout.Spec);
  if (!next) return core::WrapText(next.error().Text() + ": " + ErrConstructNewSpec.Text(), ErrConstructNewSpec);
  if (!next->TureenSpec || !next->ClusterSpec) return ErrConstructNewSpec;

  const uint16_t minimal = entities::cluster::CalcMinimalMinSynchronousStandbys(layout, {});
  const auto& minSync = next->ClusterSpec->MarloSpec.MinSynchronousStandbys;
  // With minimal = 1, a given 2 fails while 0, 1 or no value pass. With minimal = 0, only an
  // explicit 0 passes: leaving it out fails too, so the user has to state the zero.
  if ((minSync && *minSync > minimal) || (!minSync && minimal == 0)) {
    return core::Errorf("require set minSynchronousStandbys = {}", minimal);
  }

  // Passwords reach the servers only when every instance runs: with one
  // stopped (or in repair mode) a changed password would be stored for
  // servers that never learn it, so it is refused before anything changes.
  bool untouched = repairMode_;
  // In repair mode the answer is already known, so the store is not asked.
  if (!untouched) {
    auto stopped = cs_->HasStoppedInstances(ctx);
    if (!stopped) return core::Errorw(stopped.error(), "check stopped cluster error: {}", stopped.error());
    untouched = *stopped;
  }
  if (untouched) {
    for (const auto& user : next->ClusterSpec->Users) {
      auto now = entities::cluster::GetUser(data.Spec.Users, user.Name);
      // data.Spec.Users was filled in by constructNewSpec above, so both lists are complete when
      // they are compared.
      if (now && now->Password != user.Password) return ErrPasswordWithStopped;
    }
  }
  serversUntouched_ = untouched;
  newFull_ = std::move(*next);
  return {};
}

// Prepares the update of the shard specification alone and leaves two results: toApply_, as given
// or patched, and candidate_, the whole cluster specification after validation and its fixes.
core::Error Case::prepareMarloSpec(const core::Context& ctx, const TureenData& layout, const ClusterData& data) {
  ShardSpec toApply;
  if (patch_) {
    auto patched = patchMarloSpec(ctx, data.Spec.MarloSpec, spec_);
    if (!patched) return patched.error();
    toApply = std::move(*patched);
  } else if (auto err = json::Decode(spec_, toApply)) {
    return core::Errorw(err, "failed to unmarshal new cluster spec: {}", err);
  }
  // The candidate is validated (and adjusted) as a whole; of its template
  // only the shard specification given is applied.
  ClusterSpec candidate = data.Spec;
  // A copy, so the fixes made by validateSpec reach only the candidate and not toApply.
  candidate.MarloSpec = toApply;
  // The same layout stands on both sides, so the layout comparison in validateSpec finds no change
  // and the cluster part decides.
  fullSpec next{layout.Spec, std::move(candidate)};
  if (auto err = validateSpec(ctx, next, fullSpec{layout.Spec, data.Spec})) {
    return core::Errorw(err, "failed to validate spec: {}", err);
  }
  toApply_ = std::move(toApply);
  // Dereferencing is fine here because validateSpec fails when next has no ClusterSpec.
  candidate_ = std::move(*next.ClusterSpec);
  return {};
}

}  // namespace vvz::cases::update
