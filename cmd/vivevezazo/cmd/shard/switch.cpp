/*
 * Sets up the switch command, which moves a shard's primary, and runs it. exec needs a shard name
 * and, unless --yes was given, the user's approval before it enters ClusterWork. There it builds a
 * switchover case, passes on the wanted host if one was named, and turns the case's outcome into
 * the command's result.
 */
#include "cmd/vivevezazo/cmd/shard/switch.h"

#include "cmd/cluster_work.h"
#include "internal/cases/shard/switchover/cluster_store.h"
#include "internal/docgen/docgen.h"
#include "internal/terminal/terminal.h"
#include "internal/tracing/span.h"

namespace vvz::cmd::vivevezazo::cmd::shard {

CommandSwitchOver::CommandSwitchOver(::vvz::cmd::CommonSettingsShard settings)
    : srcCommand_(::vvz::cmd::NewCommand("switch", "Shard switchover")),
      settings_(settings),
      cfg_(settings.Common->Config),
      log_(settings.Common->Logger) {
  srcCommand_->add_option("--new-primary", newMaster, "switch primary to this host");
  srcCommand_->add_flag("-y,--yes", yes, "approve operation");
  docgen::SetFlagValueName(srcCommand_.get(), "new-primary", "hostname or IP");
  srcCommand_->Run([this](const core::Context& ctx) { return exec(ctx); });
}

core::Error CommandSwitchOver::exec(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({tracing::CommandAttr(::vvz::cmd::CommandPath(srcCommand_.get()))});
  // ShardName is a pointer inside the copied settings, so the name is the one set by the time exec
  // runs, not at construction.
  const std::string shard = settings_.ShardName ? *settings_.ShardName : std::string();
  if (shard.empty()) return span->SetError(core::New("shard name expected"));
  // The attributes are added before the prompt, so a cancelled switch is traced with them too;
  // new_master is empty when no host was named.
  span->AddAttrs({{"shard", shard}, {"new_master", newMaster}});
  if (!yes) {
    auto ok = terminal::PromtYesNo("Continue switch to new primary?");
    if (!ok) return span->SetError(ok.error());
    if (!*ok) {
      log_->Info("operation canceled");
      // A declined prompt counts as success, and the cluster is not contacted.
      return {};
    }
  }
  auto err = ::vvz::cmd::ClusterWork(sctx, cfg_, log_, [&](const core::Context& c, const cluster::ClusterStorePtr& s) {
    auto [wctx, wspan] = tracing::Start(c);
    tracing::SpanEnd wend(wspan);
    auto sw = cases::shard::switchover::New(cases::shard::switchover::NewClusterView(s), shard);
    if (!sw) return wspan->SetError(sw.error());
    (*sw)->WithLogger(log_);
    // With no host named, the choice of the new primary is left to the case.
    if (!newMaster.empty()) (*sw)->WithNewMaster(newMaster);
    if (auto e = (*sw)->Exec(wctx)) return wspan->SetError(e);
    // Must follow a successful Exec. If the primary was already in place, the caller gets
    // ErrNothingDone instead of plain success; it is not set on the inner span, as real failures
    // are.
    return (*sw)->AlreadyPrimary() ? ::vvz::cmd::ErrNothingDone : core::Error{};
  });
  return span->SetError(err);
}

std::shared_ptr<CommandSwitchOver> NewCommandSwitchOver(::vvz::cmd::CommonSettingsShard settings) {
  return std::make_shared<CommandSwitchOver>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd::shard
