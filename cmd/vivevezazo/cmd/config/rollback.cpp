// "config rollback": back to the cluster settings and replication factor
// of a stored revision, through the update engine.

#include <fmt/format.h>

#include "cmd/vivevezazo/cmd/config/commands.h"
#include "cmd/vivevezazo/cmd/config/support.h"
#include "internal/adapter/interactive/list.h"
#include "internal/cases/cluster/repfactor/set/set.h"
#include "internal/cases/update/update.h"
#include "internal/json/json.h"

namespace vvz::cmd::vivevezazo::cmd::config {

namespace {

constexpr const char* kLong =
    "Rollback korvane configuration on the specified revision. Returns the interactive revision list if --revision "
    "flag is not set.";
constexpr const char* kSensitive =
    "there are sensitive parameters such as max_connections, max_prepared_transactions, max_worker_processesthat "
    "cannot be less than previous value";

class CommandRollback final : public ConfigCommand {
 public:
  explicit CommandRollback(::vvz::cmd::CommonSettings* settings)
      : ConfigCommand(settings, "rollback", "Rollback korvane configuration on the specified revision") {
    srcCommand_->footer(kLong);
    srcCommand_->add_flag("--force", force_, "force update");
    srcCommand_->add_option("-w,--wait", waitText_,
                            "wait for postgresql configuration to be updated (default 60m. example: 2h45m, 1m30s, "
                            "5m, 10s)");
    srcCommand_->add_flag("-y,--yes", yes_, "approve operation");
    srcCommand_->add_option("-r,--revision", revision_, "revision id");
    srcCommand_->add_flag("--repair", repairMode_, "repair mode");
    // The wait text is parsed before InFrame, so a bad duration ends the command before exec gets
    // a store. The value is copied into the inner lambda.
    srcCommand_->Run([this](const core::Context& ctx) {
      auto wait = ParseWait();
      if (!wait) return wait.error();
      return InFrame(ctx, [this, w = *wait](const core::Context& c, const cluster::ClusterStorePtr& s) {
        return exec(c, s, w);
      });
    });
  }

 private:
  // Finishes its checks and the question first, then changes the replication factor if it differs,
  // then hands the combined specification to the engine.
  core::Error exec(const core::Context& ctx, const cluster::ClusterStorePtr& store, core::Duration wait) {
    // Needed even when --revision is given: with no stored history the command stops with
    // ErrNoRevisions.
    auto revisions = RequireRevisions(ctx, *store);
    if (!revisions) return revisions.error();
    std::string revision = revision_;
    if (revision.empty()) {
      auto chosen = adapter::interactive::RunInteractiveList(ctx, "Choose the config revision:\n\n", *revisions);
      if (!chosen) return Logged(log_, "get revision to rollback", chosen.error());
      if (chosen->ID.empty()) return ::vvz::cmd::ErrNothingDone;
      revision = chosen->ID;
    }
    auto target = store->GetSpecRevision(ctx, revision);
    if (!target) return Logged(log_, "get specification", target.error());
    auto docs = store->GetTureenAndClusterData(ctx);
    if (!docs) return Logged(log_, "get tureen/cluster data", docs.error());
    // References into docs, so the later write to layout.Spec.Repfactor is seen when the
    // specification is encoded.
    auto& [layout, data] = *docs;
    // The optionals read further down are tested here, the current layout's replication factor
    // included; the code below dereferences them without another check.
    if (!target->ClusterSpec || !target->TureenSpec || !target->TureenSpec->Repfactor || !layout.Spec.Repfactor) {
      return core::Errorf("revision {} cannot be rolled back to: its cluster settings, layout settings or "
                          "replication factor are missing",
                          revision);
    }

    // Takes the current settings as the baseline for the revision's parameters. With
    // max_connections at 200 now and 100 in the revision, the rollback ends here, before the
    // question and before a change. The engine gets the same validator later.
    auto noDecreasing = pg::params::NewNoDecreasingValidator(data.Spec.MarloSpec);
    // A revision that holds no parameters is checked as an empty set.
    if (auto err = noDecreasing->ValidatePgParameters(
            ctx, target->ClusterSpec->MarloSpec.PGParameters.value_or(entities::shard::PGParameters{}))) {
      return Logged(log_, kSensitive, err);
    }
    auto ok = Confirmed(yes_, fmt::format("Cluster config will rollback to revision {}. Do you want to continue?", revision),
                        log_);
    if (!ok) return ok.error();
    if (!*ok) return ::vvz::cmd::ErrNothingDone;

    const int repfactor = *target->TureenSpec->Repfactor;
    // Equal factors skip the separate case. With 2 now and 3 in the revision, it runs for 3 before
    // the engine starts. Its failure returns at once, so the settings are not applied on top of a
    // factor that could not be set.
    if (repfactor != *layout.Spec.Repfactor) {
      auto change = cases::repfactorset::NewCase(cases::repfactorset::NewClusterView(store), repfactor);
      if (!change) return change.error();
      (*change)->WithLogger(log_);
      if (auto err = (*change)->Exec(ctx)) {
        log_->Errorw("rollback repfactor to", "repfactor", repfactor, "error", err);
        return err;
      }
      // layout was read before the change; without this line the specification below would carry
      // the old factor.
      layout.Spec.Repfactor = repfactor;
    }
    // The data directory and initial ports stay as they are now.
    const std::string spec = json::Encode(entities::cluster::FullSpec{.TureenSpec = layout.Spec,
                                                                      .ClusterSpec = target->ClusterSpec});
    auto versioner = BuildVersioner(store, log_);
    if (!versioner) return versioner.error();
    using ValidatorView = ValidatorAs<cases::update::Validator>;
    // The text joins the current layout with the revision's cluster settings. It is a whole
    // specification, so WithPatch is not called on this engine, unlike in buildEngine of set.cpp.
    auto engine = cases::update::New(cases::update::NewClusterView(store), *versioner, spec, paramStore_,
                                     {std::make_shared<ValidatorView>(NewCatalogueValidator(log_)),
                                      std::make_shared<ValidatorView>(noDecreasing)});
    if (!engine) return engine.error();
    (*engine)->WithLogger(log_).WithForce(force_).WithWait(wait).WithRepairMode(repairMode_);
    if (auto err = (*engine)->Exec(ctx)) {
      log_->Errorw("rollback spec to", "revision", revision, "error", err);
      return err;
    }
    log_->Infow("korvane spec successfully rolled back to", "revision", revision);
    return {};
  }

  bool force_ = false;
  bool yes_ = false;
  // Empty means that the user chooses from the interactive list.
  std::string revision_;
  bool repairMode_ = false;
};

}  // namespace

std::shared_ptr<::vvz::cmd::CommandObject> NewCommandRollback(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandRollback>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd::config
