/*
 * Builds the command table by creating each command with its dependencies and registering it under
 * its method name. Small adapters present the cluster store, the address resolver and the node
 * state through the narrow interfaces the commands take, and they forward calls without adding
 * logic. One store adapter serves both the checksum and the re-initialisation command.
 */
#include "internal/rezaradi/commands/commands.h"

#include "internal/executables/executables.h"
#include "internal/logger/silent/silent.h"
#include "internal/rezaradi/commands/intcheck/intcheck.h"
#include "internal/rezaradi/commands/reinit.h"
#include "internal/rezaradi/commands/setlogparams/setlogparams.h"

namespace vvz::rezaradi::commands {
namespace {

// Implements two interfaces at once, so a single shared object can be handed to either command.
// Errors from the store pass through unchanged.
class StoreView final : public intcheck::Store, public ReinitStore {
 public:
  explicit StoreView(cluster::ClusterStorePtr cs) : cs_(std::move(cs)) {}
  std::string GetClusterName() const override { return cs_->GetClusterName(); }
  core::Result<std::pair<entities::cluster::TureenData, entities::cluster::ClusterData>> GetTureenAndClusterData(
      const core::Context& ctx) override {
    return cs_->GetTureenAndClusterData(ctx);
  }
  core::Result<entities::cluster::TureenData> GetTureenData(const core::Context& ctx) override {
    return cs_->GetTureenData(ctx);
  }
  core::Result<entities::cluster::ClusterData> GetClusterData(const core::Context& ctx) override {
    return cs_->GetClusterData(ctx);
  }
  core::Result<entities::cluster::RepGroup> GetRepGroup(const core::Context& ctx, std::string_view name) override {
    return cs_->GetRepGroup(ctx, name);
  }
  core::Result<pg::connect::ConnectPtr> GetVelhaConnection(const core::Context& ctx,
                                                           const entities::cluster::RepGroup& group,
                                                           const entities::cluster::ClusterData& data) override {
    return cs_->GetVelhaConnection(ctx, group, data);
  }

 private:
  cluster::ClusterStorePtr cs_;
};

class ResolverView final : public intcheck::AddressResolver {
 public:
  explicit ResolverView(adapter::resolver::Resolver r) : r_(std::move(r)) {}
  core::Result<std::string> CurrentAddress(const entities::cluster::TureenData& layout) const override {
    return r_.CurrentAddress(layout);
  }

 private:
  adapter::resolver::Resolver r_;
};

// Joins two sources behind one interface: units are disabled through the node state, addresses
// come from the resolver.
class NodeView final : public ReinitNode {
 public:
  NodeView(NodeState* state, adapter::resolver::Resolver r) : state_(state), r_(std::move(r)) {}
  core::Error DisableUnit(const core::Context& ctx, const ServiceInfo& info) override {
    return state_->DisableUnit(ctx, info);
  }
  core::Result<std::string> CurrentAddress(const entities::cluster::TureenData& tureen) const override {
    return r_.CurrentAddress(tureen);
  }

 private:
  // A borrowed pointer used without a null check, so the state must be set and must outlive every
  // command holding this view.
  NodeState* state_;
  adapter::resolver::Resolver r_;
};

}  // namespace

// StoreView is local to this file, so callers elsewhere get it through this function as its
// interface.
std::shared_ptr<ReinitStore> ReinitStoreOf(cluster::ClusterStorePtr cs) {
  return std::make_shared<StoreView>(std::move(cs));
}

ManagerPtr createRPCManager(const TableDeps& deps) {
  auto log = deps.log;
  // Without a logger the commands get a silent one, so that they and the table share a usable
  // logger in either case.
  if (!log) {
    auto silent = logger::silent::New();
    silent->SetLevel("debug");
    log = silent;
  }
  auto table = std::make_shared<Manager>();
  table->WithLogger(log);
  auto cf = exec::NewFactory();
  cf->WithUser("postgres").WithPort(22).WithTimeout(core::Second * 5);
  auto store = std::make_shared<StoreView>(deps.cs);
  // Without a service manager a default-constructed resolver takes its place. The views below each
  // receive their own copy.
  const adapter::resolver::Resolver resolver = deps.procMng ? deps.procMng->Resolver() : adapter::resolver::Resolver();

  auto audit = std::make_shared<intcheck::Command>(log, store, cf, std::make_shared<ResolverView>(resolver),
                                                   rezaradi::Manager::DataDir(), executables::PgFixityAudit());
  // The lambda holds a shared pointer to the command, which keeps it alive after this function
  // returns and for as long as the table keeps the entry. The other two entries work the same way.
  table->WithMethod<intcheck::Params, std::string>(
      kMethodFixityAudit, [audit](const core::Context& ctx, const intcheck::Params& p) { return audit->Exec(ctx, p); });

  auto reinit = std::make_shared<ReinitCmd>(log, std::make_shared<NodeView>(deps.state, resolver), store,
                                            ReinitServicesOf(deps.procMng));
  table->WithMethod<ReinitParams, ReinitCmdResult>(
      kMethodReplicaReinit, [reinit](const core::Context& ctx, const ReinitParams& p) { return reinit->Exec(ctx, p); });

  auto setlog = std::make_shared<setlogparams::SetCmd>(log);
  table->WithMethod<setlogparams::Params, setlogparams::SetLogCmdResult>(
      kMethodSetLogParams,
      [setlog](const core::Context& ctx, const setlogparams::Params& p) { return setlog->Exec(ctx, p); });
  return table;
}

}  // namespace vvz::rezaradi::commands
