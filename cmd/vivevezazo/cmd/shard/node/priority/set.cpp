// "shard node priority set", and what it shares with "reset".

#include "cmd/cluster_work.h"
#include "cmd/vivevezazo/cmd/shard/node/priority.h"
#include "internal/cases/shard/node/priority/set/set.h"
#include "internal/docgen/docgen.h"

namespace vvz::cmd::vivevezazo::cmd::shard::node {

namespace prio = cases::shard::node::priority::set;

// One constructor serves both commands, and set picks the name, the help text and the options. The
// options and the callback refer to this object's own fields, so it must neither move nor die
// before the command runs.
CommandPriorityChange::CommandPriorityChange(::vvz::cmd::CommonSettingsShard settings, bool set)
    : srcCommand_(::vvz::cmd::NewCommand(set ? "set" : "reset", set ? "Set node priority" : "Reset node priority")),
      cfg_(settings.Common->Config),
      log_(settings.Common->Logger),
      shard_(settings.ShardName),
      set_(set) {
  srcCommand_->add_option("-n,--node", node, "node name");
  if (set_) {
    srcCommand_->add_option("-p,--priority", priority, "node priority (seconds)")->capture_default_str();
    docgen::SetFlagValueName(srcCommand_.get(), "node", "name");
  }
  srcCommand_->Run([this](const core::Context& ctx) { return exec(ctx); });
}

core::Error CommandPriorityChange::exec(const core::Context& ctx) {
  const std::string shard = shard_ ? *shard_ : std::string();
  // An absent value means reset, which keeps it apart from zero: "set" run without -p passes 0,
  // the default of priority, while "reset" passes nothing.
  std::optional<int64_t> value;
  if (set_) value = priority;
  // Arguments are checked before ClusterWork is entered, so a bad one is refused without it. A
  // null shard_ arrives here as an empty name.
  if (auto err = prio::CheckArguments(shard, node, value)) return err;
  return ::vvz::cmd::ClusterWork(ctx, cfg_, log_, [&](const core::Context& c, const cluster::ClusterStorePtr& s) {
    auto pc = prio::NewCase(prio::NewClusterView(s), shard, node, value);
    if (!pc) return pc.error();
    (*pc)->WithLogger(log_);
    return (*pc)->Exec(c);
  });
}

std::shared_ptr<CommandSet> NewCommandSet(::vvz::cmd::CommonSettingsShard settings) {
  return std::make_shared<CommandPriorityChange>(settings, true);
}

}  // namespace vvz::cmd::vivevezazo::cmd::shard::node
