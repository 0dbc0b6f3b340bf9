/*
 * Makes the factory through which the service manager gets its keepers. Each call builds a
 * keeper::Keeper, lets the optional prepare hook change it, and only then wraps it as a
 * KeeperUnit, whose methods pass straight through to it.
 */
#include "internal/rezaradi/keeperfactory/keeper_factory.h"

#include "internal/keeper/keeper.h"

namespace vvz::rezaradi::keeperfactory {
namespace {

class InstanceKeeper final : public KeeperUnit {
 public:
  explicit InstanceKeeper(std::shared_ptr<keeper::Keeper> k) : k_(std::move(k)) {}
  void Start(const core::Context& ctx, std::shared_ptr<keeper::KeeperStates> states) override {
    k_->Start(ctx, std::move(states));
  }
  core::Error ApplyConfig(keeper::Config cfg) override { return k_->ApplyConfig(std::move(cfg)); }
  void ResetErrors() override { k_->ResetErrors(); }

 private:
  std::shared_ptr<keeper::Keeper> k_;
};

}  // namespace

KeeperFactory InstanceKeepers(std::function<void(keeper::Keeper&)> prepare) {
  return [prepare](keeper::Config cfg, keeper::StorePtr store, exec::CommandFactoryPtr commands,
                   logger::LoggerPtr log, adapter::os::ManagerPtr osm) -> core::Result<KeeperUnitPtr> {
    // Everything is moved into the keeper, so the factory holds on to none of it between calls.
    auto k = keeper::Keeper::NewKeeper(std::move(cfg), std::move(store), std::move(commands), std::move(log),
                                       std::move(osm));
    // A failed build returns its error here, so prepare only sees a keeper that exists.
    if (!k) return core::Fail(k.error());
    if (prepare) prepare(**k);
    return std::make_shared<InstanceKeeper>(std::move(*k));
  };
}

}  // namespace vvz::rezaradi::keeperfactory
