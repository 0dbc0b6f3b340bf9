// "set" and "unset": server parameters of every replication group through
// the update engine.

#include "cmd/vivevezazo/cmd/config/commands.h"
#include "cmd/vivevezazo/cmd/config/support.h"
#include "internal/cases/config/set/set.h"
#include "internal/cases/config/unset/unset.h"
#include "internal/cases/update/update.h"
#include "internal/tracing/span.h"

namespace vvz::cmd::vivevezazo::cmd::config {

namespace {

constexpr const char* kQuestion = "This operation change cluster configuration. Do you want to continue?";
constexpr const char* kWaitHelp =
    "wait for postgresql configuration to be updated (default 60m. example: 2h45m, 1m30s, 5m, 10s)";

// The cluster document as both cases read it.
class DataView final : public cases::config::set::ClusterStore {
 public:
  explicit DataView(cluster::ClusterStorePtr cs) : cs_(std::move(cs)) {}
  core::Result<entities::cluster::ClusterData> GetClusterData(const core::Context& ctx) override {
    return cs_->GetClusterData(ctx);
  }

 private:
  cluster::ClusterStorePtr cs_;
};

// What both builders give the engine besides its input and validators.
struct EngineSettings {
  logger::LoggerPtr log;
  cluster::ClusterStorePtr cs;
  std::shared_ptr<const entities::cluster::ParamProvider> paramStore;
  bool yes = false;
  bool repairMode = false;
};

// Makes the engine for both commands, in patch mode, from a versioner, a restart case and the
// caller's validators. Failures are logged here, so the builders only pass them on. Force and wait
// are left for the builders to set before Exec.
core::Result<cases::update::CasePtr> buildEngine(const EngineSettings& s, std::string spec,
                                                 std::vector<cases::update::ValidatorPtr> validators) {
  auto versioner = BuildVersioner(s.cs, s.log);
  if (!versioner) return core::Fail(Logged(s.log, "failed to build versioner", versioner.error()));
  auto restart = NewRestartCase(s.cs, s.log);
  auto engine = cases::update::New(cases::update::NewClusterView(s.cs), *versioner, std::move(spec), s.paramStore,
                                   std::move(validators));
  if (!engine) return core::Fail(Logged(s.log, "failed to create update case", engine.error()));
  (*engine)->WithLogger(s.log).WithPatch().WithYes(s.yes).WithRepairMode(s.repairMode).WithRestartCase(restart);
  return *engine;
}

// The set case's validator as one of the engine's.
class EngineValidator final : public cases::update::Validator {
 public:
  explicit EngineValidator(cases::config::set::ValidatorPtr v) : v_(std::move(v)) {}
  core::Error ValidatePgParameters(const core::Context& ctx, const cases::update::PgParameters& params) override {
    return v_->ValidatePgParameters(ctx, params);
  }

 private:
  cases::config::set::ValidatorPtr v_;
};

// Receives the patch from the set case and runs the engine on it. Force and wait are fixed in the
// constructor, because this Updater interface has no place for them, while the unset one passes
// them to Exec.
class SetUpdateBuilder final : public cases::config::set::Updater {
 public:
  SetUpdateBuilder(EngineSettings s, bool force, core::Duration wait) : s_(std::move(s)), force_(force), wait_(wait) {}
  core::Error Exec(const core::Context& ctx, std::string_view patch, const entities::shard::ShardSpec& tmpl,
                   cases::config::set::ValidatorPtr validator) override {
    auto [sctx, span] = tracing::Start(ctx);
    tracing::SpanEnd end(span);
    // tmpl is the baseline for the no-decrease check. The deep copy frees the validator from the
    // caller's object, which is only borrowed by reference.
    auto noDecreasing = pg::params::NewNoDecreasingValidator(tmpl.DeepCopy());
    // The view is copied into a string the engine can own. Two validators go along: the one from
    // the set case, wrapped, and the no-decrease one.
    auto engine = buildEngine(s_, std::string(patch),
                              {std::make_shared<EngineValidator>(std::move(validator)),
                               std::make_shared<ValidatorAs<cases::update::Validator>>(noDecreasing)});
    if (!engine) return span->SetError(engine.error());
    (*engine)->WithForce(force_).WithWait(wait_);
    return span->SetError((*engine)->Exec(sctx));
  }

 private:
  EngineSettings s_;
  bool force_;
  core::Duration wait_;
};

// The unset case passes force, wait and the parameter names with the call, so only the shared
// settings are stored.
class UnsetUpdateBuilder final : public cases::config::unset::Updater {
 public:
  explicit UnsetUpdateBuilder(EngineSettings s) : s_(std::move(s)) {}
  core::Error Exec(const core::Context& ctx, std::string_view spec, bool force, core::Duration wait,
                   const std::vector<std::string>& names) override {
    auto [sctx, span] = tracing::Start(ctx);
    tracing::SpanEnd end(span);
    // The validator list is empty on this path; the names to remove reach the engine through
    // WithUnset.
    auto engine = buildEngine(s_, std::string(spec), {});
    if (!engine) return span->SetError(engine.error());
    (*engine)->WithUnset(names).WithForce(force).WithWait(wait);
    if (auto err = (*engine)->Exec(sctx)) return span->SetError(Logged(s_.log, "failed to execute update", err));
    return {};
  }

 private:
  EngineSettings s_;
};

// The flags and the question both commands share.
class ParamsCommand : public ConfigCommand {
 public:
  // waitBeforeRepair only decides whether --wait is registered before or after --repair; whichever
  // branch is taken, it is added once. argsName comes without dashes, so the parser treats it as a
  // positional argument and collects the words into args_.
  ParamsCommand(::vvz::cmd::CommonSettings* settings, std::string name, std::string shortText, std::string argsName,
                bool waitBeforeRepair)
      : ConfigCommand(settings, std::move(name), std::move(shortText)) {
    srcCommand_->add_flag("-y,--yes", yes_, "approve operation");
    srcCommand_->add_flag("-f,--force", force_, "force apply settings");
    if (waitBeforeRepair) srcCommand_->add_option("-w,--wait", waitText_, kWaitHelp);
    srcCommand_->add_flag("--repair", repairMode_, "repair mode");
    if (!waitBeforeRepair) srcCommand_->add_option("-w,--wait", waitText_, kWaitHelp);
    srcCommand_->add_option(argsName, args_, "server parameters");
    // exec, and through it the virtual work, runs only when the command does. By then the derived
    // object is complete; a call from this constructor would not reach the override.
    srcCommand_->Run([this](const core::Context& ctx) { return exec(ctx); });
  }

 protected:
  // The part that differs between the two commands, called inside the frame with the parsed wait.
  virtual core::Error work(const core::Context& ctx, const cluster::ClusterStorePtr& store, core::Duration wait) = 0;
  // Copies the flags as they are now, so it must be called after parsing; both work methods do so.
  EngineSettings settings(const cluster::ClusterStorePtr& store) const {
    return {.log = log_, .cs = store, .paramStore = paramStore_, .yes = yes_, .repairMode = repairMode_};
  }

  bool yes_ = false;
  bool force_ = false;
  bool repairMode_ = false;
  std::vector<std::string> args_;

 private:
  // Checks the arguments, then the wait, then asks, then enters the frame. A command without
  // parameters or with a bad duration fails before the user is asked anything.
  core::Error exec(const core::Context& ctx) {
    auto [sctx, span] = tracing::Start(ctx);
    tracing::SpanEnd end(span);
    span->AddAttrs({tracing::CommandAttr(::vvz::cmd::CommandPath(srcCommand_.get())), {"args", args_}});
    if (args_.empty()) return span->SetError(cases::config::set::ErrNoParams);
    auto wait = ParseWait();
    if (!wait) return span->SetError(wait.error());
    auto ok = Confirmed(yes_, kQuestion, log_);
    if (!ok) return span->SetError(ok.error());
    // A refusal ends the command without an error, and work is not called.
    if (!*ok) return {};
    return span->SetError(InFrame(sctx, [this, w = *wait](const core::Context& c, const cluster::ClusterStorePtr& s) {
      return work(c, s, w);
    }));
  }
};

class CommandSet final : public ParamsCommand {
 public:
  explicit CommandSet(::vvz::cmd::CommonSettings* settings)
      : ParamsCommand(settings, "set", "Set korvane database parameters", "params", false) {}

 private:
  // Wires the set case to the engine. The case reads the cluster document through DataView and
  // hands a patch, a template and the validator to SetUpdateBuilder, which wraps that validator as
  // an EngineValidator and runs the engine.
  core::Error work(const core::Context& ctx, const cluster::ClusterStorePtr& store, core::Duration wait) override {
    auto [sctx, span] = tracing::Start(ctx);
    tracing::SpanEnd end(span);
    auto builder = std::make_shared<SetUpdateBuilder>(settings(store), force_, wait);
    // Changes a process-wide value, so it comes before the validator is made and the case runs. It
    // reports no error: if the layout cannot be read, the command goes on with the directory
    // already in place.
    UseLayoutDataDir(sctx, *store);
    auto validator = std::make_shared<ValidatorAs<cases::config::set::Validator>>(NewCatalogueValidator(log_));
    auto c = cases::config::set::NewCase(std::make_shared<DataView>(store), builder, validator);
    c->WithParams(args_).WithLogger(log_);
    if (auto err = c->Exec(sctx)) return span->SetError(Logged(log_, "failed to set config", err));
    return {};
  }
};

class CommandUnset final : public ParamsCommand {
 public:
  explicit CommandUnset(::vvz::cmd::CommonSettings* settings)
      : ParamsCommand(settings, "unset", "Unset korvane database parameters", "names", true) {}

 private:
  // Force and wait go to the case, which passes them on through the Updater call; in set they go
  // to the builder. No catalogue validator is made, as this path gives the engine none.
  core::Error work(const core::Context& ctx, const cluster::ClusterStorePtr& store, core::Duration wait) override {
    auto [sctx, span] = tracing::Start(ctx);
    tracing::SpanEnd end(span);
    auto builder = std::make_shared<UnsetUpdateBuilder>(settings(store));
    auto c = cases::config::unset::NewCase(std::make_shared<DataView>(store), builder);
    c->WithParams(args_).WithForce(force_).WithWait(wait).WithLogger(log_);
    if (auto err = c->Exec(sctx)) return span->SetError(Logged(log_, "failed to execute unset case", err));
    return {};
  }
};

}  // namespace

std::shared_ptr<::vvz::cmd::CommandObject> NewCommandSet(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandSet>(settings);
}

std::shared_ptr<::vvz::cmd::CommandObject> NewCommandUnset(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandUnset>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd::config
