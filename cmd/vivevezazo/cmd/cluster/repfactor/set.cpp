/*
 * Turns the --value option into a stored cluster change. The run callback opens a span and hands
 * clusterWork to ClusterWork, which supplies the store. clusterWork then builds two cases over
 * that one store, one for the change and one for revisions, and links them through the Revisions
 * adapter. Both are built before Exec, so a failure to build either returns before the change is
 * started.
 */
#include "cmd/vivevezazo/cmd/cluster/repfactor/set.h"

#include "cmd/cluster_work.h"
#include "internal/adapter/os/account.h"
#include "internal/adapter/os/manager.h"
#include "internal/cases/cluster/repfactor/set/set.h"
#include "internal/cases/config/revisions/case.h"
#include "internal/cases/config/revisions/store_view.h"
#include "internal/tracing/span.h"

namespace vvz::cmd::vivevezazo::cmd::clustercmd::repfactor {

namespace {

// The configuration-revisions case as the change's versioner.
class Revisions final : public cases::repfactorset::Versioner {
 public:
  explicit Revisions(std::shared_ptr<cases::config::revisions::Case> c) : c_(std::move(c)) {}
  core::Error PutSpecRevision(const core::Context& ctx, std::string_view operation,
                              const entities::cluster::FullSpec& spec) override {
    return c_->PutSpecRevision(ctx, operation, spec);
  }

 private:
  std::shared_ptr<cases::config::revisions::Case> c_;
};

}  // namespace

CommandSet::CommandSet(::vvz::cmd::CommonSettings* settings)
    : srcCommand_(::vvz::cmd::NewCommand("set", "Repfactor set command")),
      cfg_(settings->Config),
      log_(settings->Logger) {
  srcCommand_->add_option("--value", repfactor, "new repfactor value")->capture_default_str();
  // The callback captures this, so the CommandSet must outlive any run of srcCommand_.
  srcCommand_->Run([this](const core::Context& ctx) {
    auto [sctx, span] = tracing::Start(ctx);
    tracing::SpanEnd end(span);
    span->AddAttrs({tracing::CommandAttr(::vvz::cmd::CommandPath(srcCommand_.get()))});
    return span->SetError(::vvz::cmd::ClusterWork(
        sctx, cfg_, log_, [this](const core::Context& c, const cluster::ClusterStorePtr& s) { return clusterWork(c, s); }));
  });
}

core::Error CommandSet::clusterWork(const core::Context& ctx, const cluster::ClusterStorePtr& store) const {
  // Host and account names are stamped on the revisions case, so a failed lookup ends the command
  // before Exec.
  auto host = adapter::os::NewManager()->Hostname();
  if (!host) return host.error();
  auto account = adapter::os::CurrentAccount();
  if (!account) return account.error();
  auto revisions = cases::config::revisions::NewCase(cases::config::revisions::ViewOf(store));
  if (!revisions) return revisions.error();
  (*revisions)->WithLogger(log_).WithHostname(*host).WithUser(account->Name);
  // repfactor is read here, at run time, because parsing fills it only after the constructor has
  // bound the option.
  auto c = cases::repfactorset::NewCase(cases::repfactorset::NewClusterView(store), repfactor);
  if (!c) return c.error();
  (*c)->WithVersioner(std::make_shared<Revisions>(*revisions)).WithLogger(log_);
  return (*c)->Exec(ctx);
}

std::shared_ptr<CommandSet> NewCommandSet(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandSet>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd::clustercmd::repfactor
