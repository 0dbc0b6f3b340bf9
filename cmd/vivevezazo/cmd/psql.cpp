#include "cmd/vivevezazo/cmd/psql.h"

#include "cmd/cluster_work.h"
#include "internal/cases/psql/cluster_store.h"
#include "internal/cases/psql/psql.h"
#include "internal/exec/command.h"
#include "internal/logger/silent/silent.h"

namespace vvz::cmd::vivevezazo::cmd {

CommandPsql::CommandPsql(::vvz::cmd::CommonSettings* settings)
    : cfg_(settings->Config),
      log_(settings->Logger),
      srcCommand_(::vvz::cmd::NewCommand("psql", "Call psql without getconnstr")) {
  srcCommand_->footer("Call psql without getconnstr. If -s or -shard specified will execute psql on the specified shard. ");
  srcCommand_->add_option("-s,--shard", shardName, "shard name");
  // Words after the command are accepted and ignored (unknown flags are not).
  srcCommand_->add_option("words", ignoredWords_)->group("");
  srcCommand_->Run([this](const core::Context& ctx) { return exec(ctx); });
}

core::Error CommandPsql::exec(const core::Context& ctx) {
  return ::vvz::cmd::ClusterWork(ctx, cfg_, log_, [this](const core::Context& c, const cluster::ClusterStorePtr& s) {
    // Only local commands are made here; the remote settings are the
    // factory's defaults (user postgres, port 22, 5 s).
    auto factory = exec::NewFactory();
    auto cs = cases::psql::NewCase(cases::psql::FromClusterStore(s), factory);
    if (!cs) return cs.error();
    (*cs)->WithLogger(log_ ? log_ : logger::silent::New()).WithShardName(shardName);
    return (*cs)->Exec(c);
  });
}

std::shared_ptr<CommandPsql> NewCommandPsql(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandPsql>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd
