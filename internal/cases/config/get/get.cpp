/*
 * Writes a configuration as an indented specification document, taken either from the cluster data
 * in force or from one stored revision. Both sources fill the same FullSpec, so the completeness
 * check, the blanking of the configuration id, the conversion and the output are shared. ViewOf
 * adapts the real store to the narrow interface that Case uses, and NewCase refuses a missing
 * output or store, which Exec dereferences unchecked.
 */
#include "internal/cases/config/get/get.h"

#include "internal/cluster/store.h"
#include "internal/json/json.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::cases::config::get {

namespace {

// Forwards each call unchanged and shares ownership, so the store lives at least as long as the
// view.
class StoreView final : public ClusterStore {
 public:
  explicit StoreView(std::shared_ptr<::vvz::cluster::ClusterStore> cs) : cs_(std::move(cs)) {}
  std::string GetClusterName() const override { return cs_->GetClusterName(); }
  core::Result<std::pair<entities::cluster::TureenData, entities::cluster::ClusterData>> GetTureenAndClusterData(
      const core::Context& ctx) override {
    return cs_->GetTureenAndClusterData(ctx);
  }
  core::Result<entities::cluster::FullSpec> GetSpecRevision(const core::Context& ctx, std::string_view id) override {
    return cs_->GetSpecRevision(ctx, id);
  }

 private:
  std::shared_ptr<::vvz::cluster::ClusterStore> cs_;
};

}  // namespace

ClusterStorePtr ViewOf(std::shared_ptr<::vvz::cluster::ClusterStore> store) {
  // Null stays null so that NewCase can refuse it; a view around a null store would pass that
  // check and fail only at its first call.
  if (!store) return nullptr;
  return std::make_shared<StoreView>(std::move(store));
}

Case::Case(std::ostream* out, ClusterStorePtr store)
    : log_(logger::silent::New()), out_(out), store_(std::move(store)) {}

Case& Case::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}

Case& Case::WithRevision(std::string revision) {
  revision_ = std::move(revision);
  return *this;
}

core::Error Case::Exec(const core::Context& ctx) const {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  entities::cluster::FullSpec spec;
  // An empty revision selects the configuration in force.
  if (!revision_.empty()) {
    span->AddAttrs({{"revision", revision_}});
    auto stored = store_->GetSpecRevision(sctx, revision_);
    if (!stored) {
      log_->Errorw("get spec revision", "revision", revision_, "error", stored.error());
      return span->SetError(stored.error());
    }
    spec = std::move(*stored);
  } else {
    auto docs = store_->GetTureenAndClusterData(sctx);
    if (!docs) return span->SetError(docs.error());
    spec.TureenSpec = docs->first.Spec;
    spec.ClusterSpec = docs->second.Spec;
  }
  // Either half can be missing, and both are dereferenced below.
  if (!spec.TureenSpec || !spec.ClusterSpec) return span->SetError(ErrIncompleteRevision);
  // The id of the configuration in force belongs to the store, not to a
  // file that may be applied again.
  auto& params = spec.ClusterSpec->MarloSpec.PGParameters;
  // The entry is blanked, not erased, and is added if the parameters lacked it. Without a
  // parameter map nothing is created. Only the local copy changes, not the store.
  if (params) (*params)["korvane.config_uuid"] = "";

  auto text = json::TryEncodeIndent(entities::cluster::NewSpecFromOld(*spec.TureenSpec, *spec.ClusterSpec), " ");
  if (!text) return span->SetError(core::Errorw(text.error(), "failed to marshal spec: {}", text.error()));
  *text += "\n";
  out_->write(text->data(), static_cast<std::streamsize>(text->size()));
  // Pushes buffered text out so that the check below sees a late write error.
  out_->flush();
  if (!*out_) {
    auto cause = core::New("write error");
    return span->SetError(core::Errorw(cause, "failed to marshal spec: {}", cause));
  }
  return {};
}

core::Result<std::unique_ptr<Case>> NewCase(std::ostream* out, ClusterStorePtr store) {
  // ErrInvalidParam is the cause in both refusals; the output is checked first, so it is the one
  // reported when both are missing.
  if (!out) return core::Fail(core::Errorw(ErrInvalidParam, "empty output: {}", ErrInvalidParam));
  if (!store) return core::Fail(core::Errorw(ErrInvalidParam, "empty cluster store: {}", ErrInvalidParam));
  return std::make_unique<Case>(out, std::move(store));
}

}  // namespace vvz::cases::config::get
