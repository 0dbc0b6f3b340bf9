// The five commands of "tables sharded".

#include <iostream>

#include "cmd/cluster_work.h"
#include "cmd/vivevezazo/cmd/rebalance.h"
#include "cmd/vivevezazo/cmd/table/table.h"

namespace vvz::cmd::vivevezazo::cmd {
namespace {

namespace sharded = cases::tables::sharded;

// The rebalance service as the two cases see it.
class rebalancer final : public sharded::partmove::Rebalancer, public sharded::rebalance::Rebalancer {
 public:
  // One class implements both interfaces, so partmove and rebalance can share it over the same
  // kind of service. It adds no logic: arguments and errors pass through unchanged.
  explicit rebalancer(cluster::rebalance::ServicePtr svc) : svc_(std::move(svc)) {}
  core::Error MovePartition(const core::Context& ctx, const std::string& schema, const std::string& table, int pnum,
                            int src, int dst) override {
    return svc_->MovePartition(ctx, schema, table, pnum, src, dst);
  }
  // Whether to lock is the caller's choice, handed on as it is.
  core::Error EvenRebalance(const core::Context& ctx, bool lock) override { return svc_->EvenRebalance(ctx, lock); }

 private:
  cluster::rebalance::ServicePtr svc_;
};

::vvz::cmd::RunFunc InFrame(entities::store::ClusterStoreConnInfo* cfg, logger::LoggerPtr log,
                            std::function<core::Error(const core::Context&, const cluster::ClusterStorePtr&)> work) {
  // Nothing is contacted while the commands are being built; ClusterWork runs when the returned
  // function is called, after the flags are parsed. The pointer cfg is copied, not its target,
  // which must therefore live until then.
  return [cfg, log, work](const core::Context& ctx) { return ::vvz::cmd::ClusterWork(ctx, cfg, log, work); };
}

}  // namespace

CommandInfo::CommandInfo(::vvz::cmd::CommonSettings* settings)
    : cfg_(settings->Config), log_(settings->Logger), srcCommand_(::vvz::cmd::NewCommand("info", "Table info")) {
  // Ties the flag to the field, which is still unset by the user at this point. The callback below
  // reads it through this at run time, so the object must stay alive as long as the command can
  // run.
  srcCommand_->add_option("-t,--table", table, "sharded table name");
  srcCommand_->Run(InFrame(cfg_, log_, [this](const core::Context& c, const cluster::ClusterStorePtr& s) {
    return clusterWork(c, s, std::cout);
  }));
}

// The stream is a parameter, so a caller other than the callback can collect the output; the
// callback passes std::cout.
core::Error CommandInfo::clusterWork(const core::Context& ctx, const cluster::ClusterStorePtr& store,
                                     std::ostream& out) const {
  // Building the case can fail, so the result is checked before it is used.
  auto c = sharded::info::NewCase(std::make_shared<sharded::StoreViews>(store), table);
  if (!c) return c.error();
  (*c)->WithLogger(log_);
  auto info = (*c)->Exec(ctx);
  if (!info) return info.error();
  // Reached after Exec has succeeded, so a failure prints no partial table from here.
  PrintTableInfo(out, *info);
  return {};
}

CommandList::CommandList(::vvz::cmd::CommonSettings* settings)
    : cfg_(settings->Config), log_(settings->Logger), srcCommand_(::vvz::cmd::NewCommand("list", "Sharded tables list")) {
  // Unlike "info", the case is given the output stream itself, and the callback has just Exec's
  // error to return.
  srcCommand_->Run(InFrame(cfg_, log_, [this](const core::Context& c, const cluster::ClusterStorePtr& s) {
    return sharded::list::NewCase(std::make_shared<sharded::StoreViews>(s), std::cout)->WithLogger(log_).Exec(c);
  }));
}

CommanNoRebalance::CommanNoRebalance(::vvz::cmd::CommonSettings* settings)
    : cfg_(settings->Config),
      log_(settings->Logger),
      srcCommand_(::vvz::cmd::NewCommand("norebalance", "Return sharded tables with disable rebalance")) {
  srcCommand_->Run(InFrame(cfg_, log_, [this](const core::Context& c, const cluster::ClusterStorePtr& s) {
    return sharded::norebalance::NewCase(std::make_shared<sharded::StoreViews>(s), std::cout)->WithLogger(log_).Exec(c);
  }));
}

CommandPartMove::CommandPartMove(::vvz::cmd::CommonSettings* settings)
    : cfg_(settings->Config), log_(settings->Logger), srcCommand_(::vvz::cmd::NewCommand("partmove", "Table info")) {
  srcCommand_->add_option("-t,--table", table, "sharded table name");
  // Three forms of destination share one string, which goes to the case as typed; no form is told
  // apart here.
  srcCommand_->add_option("-s,--shard", to, "destination rgid, shard or master:port");
  srcCommand_->add_option("-p,--partnum", partnum, "partition number");
  srcCommand_->Run(InFrame(cfg_, log_, [this](const core::Context& c, const cluster::ClusterStorePtr& s) {
    return clusterWork(c, s);
  }));
}

core::Error CommandPartMove::clusterWork(const core::Context& ctx, const cluster::ClusterStorePtr& store) const {
  // The service comes first because the case takes it wrapped in a rebalancer. If it cannot be
  // built, the command ends before a case exists.
  auto svc = NewRebalanceService(store, log_);
  if (!svc) return svc.error();
  auto c = sharded::partmove::NewCase(std::make_shared<sharded::StoreViews>(store), std::make_shared<rebalancer>(*svc),
                                      table, partnum, to);
  if (!c) return c.error();
  return (*c)->WithLogger(log_).Exec(ctx);
}

CommanRebalance::CommanRebalance(::vvz::cmd::CommonSettings* settings)
    : cfg_(settings->Config),
      log_(settings->Logger),
      srcCommand_(::vvz::cmd::NewCommand("rebalance", "Enable and rebalance for sharded table")) {
  srcCommand_->add_option("-t,--table", table, "sharded table");
  // A flag without a value, read in clusterWork when the case is set up.
  srcCommand_->add_flag("--skip-run-rebalance", skipRabalance, "don't run rebalance process");
  srcCommand_->Run(InFrame(cfg_, log_, [this](const core::Context& c, const cluster::ClusterStorePtr& s) {
    return clusterWork(c, s);
  }));
}

core::Error CommanRebalance::clusterWork(const core::Context& ctx, const cluster::ClusterStorePtr& store) const {
  auto svc = NewRebalanceService(store, log_);
  // Adds a prefix to the error, where "partmove" returns the same failure bare.
  if (!svc) return core::Errorw(svc.error(), "init rebalance service error: {}", svc.error());
  auto c = sharded::rebalance::NewCase(std::make_shared<sharded::StoreViews>(store), std::make_shared<rebalancer>(*svc),
                                       table);
  if (!c) return c.error();
  // The skip flag does not branch here but is handed to the case before Exec, so the service is
  // built, and can fail, even when the rebalance is to be skipped.
  return (*c)->WithLogger(log_).WithSkipRebalance(skipRabalance).Exec(ctx);
}

// The caller must keep the returned pointer while the command is in use: the callback holds a bare
// this and does not keep the object alive. The same goes for the two functions below.
std::shared_ptr<CommandInfo> NewCommandInfo(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandInfo>(settings);
}
std::shared_ptr<CommandPartMove> NewCommandPartMove(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandPartMove>(settings);
}
std::shared_ptr<CommanRebalance> NewCommanRebalance(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommanRebalance>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd
