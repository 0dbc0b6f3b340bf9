/*
 * Exec reads the tureen data and the cluster data, changes one setting in the first and writes it
 * back, then hands both specs to the versioner when one was given. Reads come before the write, so
 * a failed read leaves the stored layout as it was. NewCase builds a Case after checking the
 * value, and NewClusterView narrows the full cluster store to the three calls Exec makes.
 */
#include "internal/cases/cluster/repfactor/set/set.h"

#include "internal/cluster/store.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::cases::repfactorset {

Case::Case(ClusterStorePtr cl, int newRepfactor)
    : log_(logger::silent::New()), newRepfactor_(newRepfactor), cl_(std::move(cl)) {}

// Zero passes and -1 is refused. The constructor makes no such check itself.
core::Result<CasePtr> NewCase(ClusterStorePtr cl, int newRepfactor) {
  if (newRepfactor < 0) return core::Fail(ErrInvalidRepfactor);
  return std::make_shared<Case>(std::move(cl), newRepfactor);
}

Case& Case::WithVersioner(VersionerPtr versioner) {
  versioner_ = std::move(versioner);
  return *this;
}

// A null logger is ignored, which keeps the silent one: Exec uses log_ without testing it.
Case& Case::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}

core::Error Case::Exec(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"repfactor", std::to_string(newRepfactor_)}});

  auto layout = cl_->GetTureenData(ctx);
  if (!layout) {
    log_->Errorw("get tureen data", "error", layout.error());
    return span->SetError(layout.error());
  }
  auto data = cl_->GetClusterData(ctx);
  if (!data) {
    log_->Errorw("get cluster data", "error", data.error());
    return span->SetError(data.error());
  }
  // An unset Repfactor counts as different, so asking for 0 is still written then. With 2 stored
  // and 2 asked, the run ends here with neither a write nor a revision.
  if (layout->Spec.Repfactor && *layout->Spec.Repfactor == newRepfactor_) {
    log_->Infof("Repfactor already set to {}", newRepfactor_);
    return {};
  }
  layout->Spec.Repfactor = newRepfactor_;
  log_->Debug("save tureen data");
  if (auto err = cl_->PutTureenData(ctx, *layout)) {
    log_->Errorw("save new repfactor error", "error", err);
    return span->SetError(core::Errorw(err, "save new repfactor error: {}", err));
  }
  if (versioner_) {
    FullSpec spec;
    spec.TureenSpec = layout->Spec;
    spec.ClusterSpec = data->Spec;
    // The new value is already stored by now, and a failure here does not take it back.
    if (auto err = versioner_->PutSpecRevision(ctx, kOperation, spec)) {
      log_->Errorw("save config revision", "error", err);
      return span->SetError(core::Errorw(err, "save config revision: {}", err));
    }
  }
  log_->Info("operation success");
  return {};
}

namespace {

class View final : public ClusterStore {
 public:
  explicit View(::vvz::cluster::ClusterStorePtr s) : s_(std::move(s)) {}
  core::Result<ClusterData> GetClusterData(const core::Context& ctx) override { return s_->GetClusterData(ctx); }
  core::Result<TureenData> GetTureenData(const core::Context& ctx) override { return s_->GetTureenData(ctx); }
  core::Error PutTureenData(const core::Context& ctx, const TureenData& layout) override {
    return s_->PutTureenData(ctx, layout);
  }

 private:
  ::vvz::cluster::ClusterStorePtr s_;
};

}  // namespace

ClusterStorePtr NewClusterView(std::shared_ptr<::vvz::cluster::ClusterStore> store) {
  if (!store) return nullptr;
  return std::make_shared<View>(std::move(store));
}

}  // namespace vvz::cases::repfactorset
