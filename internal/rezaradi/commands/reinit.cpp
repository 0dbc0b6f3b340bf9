/*
 * Resets the local keepers of one shard, provided the group's own database reports this node as a
 * standby. Exec selects the matching keeper services, reinitKeeper checks the role and disables
 * the unit, and checkKeeperIsStandby gets the role with a query to velha. Failures before the loop
 * are returned as the error, while those of a single keeper are collected in Problems and the loop
 * goes on.
 */
#include "internal/rezaradi/commands/reinit.h"

#include "internal/entities/keeper/states.h"

namespace vvz::rezaradi::commands {
namespace {

// Narrows the full service manager to the two lookups the command needs, and shares ownership of
// it.
class ManagerServices final : public ReinitServices {
 public:
  explicit ManagerServices(rezaradi::ManagerPtr m) : m_(std::move(m)) {}
  std::vector<ServiceInfo> GetServices() const override { return m_->GetServices(); }
  std::optional<keeper::Config> ServiceConfig(const std::string& name) const override {
    return m_->ServiceConfig(name);
  }

 private:
  rezaradi::ManagerPtr m_;
};

bool IsStandbyState(const std::string& state) { return state == "FOLLOWER" || state == "REFEREE"; }

}  // namespace

// The leader test must come before the last known state: LEADER_RW with last known FOLLOWER gives
// false, while NODE_ERROR with last known REFEREE gives true.
bool IsStandby(const std::string& state, const std::string& last_known) {
  if (IsStandbyState(state)) return true;
  if (entities::keeper::IsLeaderState(entities::keeper::InstantState(state))) return false;
  return IsStandbyState(last_known);
}

ReinitServicesPtr ReinitServicesOf(rezaradi::ManagerPtr manager) { return std::make_shared<ManagerServices>(std::move(manager)); }

std::pair<ReinitCmdResult, core::Error> ReinitCmd::Exec(const core::Context& ctx, const ReinitParams& params) const {
  log_->Debug("reiniting replicas");
  ReinitCmdResult out;
  const auto services = procMng_->GetServices();
  auto tureen = cs_->GetTureenData(ctx);
  if (!tureen) {
    log_->Errorw("get tureen data", "error", tureen.error());
    return {out, tureen.error()};
  }
  // Resolved once for all keepers: the address is both the host looked up in velha and the node
  // named in the Done messages.
  auto address = state_->CurrentAddress(*tureen);
  if (!address) {
    log_->Errorw("get address", "error", address.error());
    return {out, core::Errorw(address.error(), "get address: {}", address.error())};
  }
  for (const auto& svc : services) {
    if (!svc.IsKeeper) continue;
    auto cfg = procMng_->ServiceConfig(svc.Name);
    // Keepers without a config or of another shard are skipped silently. If none match, both lists
    // stay unset and the error is empty.
    if (!cfg || cfg->RepGroup != params.ShardName) continue;
    if (auto err = reinitKeeper(ctx, params.ShardName, *address, svc)) {
      // The list is created with its first entry, so one without entries is encoded as null and
      // not as [].
      if (!out.Problems) out.Problems.emplace();
      out.Problems->push_back(err.Text());
      continue;
    }
    if (!out.Done) out.Done.emplace();
    out.Done->push_back(fmt::format("replica on node {} successfully reset", *address));
  }
  return {out, {}};
}

// The role check has to precede DisableUnit. A role that can't be determined returns early as
// well, which leaves the unit untouched.
core::Error ReinitCmd::reinitKeeper(const core::Context& ctx, const std::string& shard, const std::string& address,
                                    const ServiceInfo& service) const {
  auto standby = checkKeeperIsStandby(ctx, shard, address);
  if (!standby) {
    log_->Errorw("check keeper role", "unit", service.Name, "error", standby.error());
    return core::Errorw(standby.error(), "check keeper {} role: {}", service.Name, standby.error());
  }
  if (!*standby) {
    log_->Errorw("reinited keeper has master role", "unit", service.Name, "error", "");
    return core::Errorf("reinited keeper {} has master role", service.Name);
  }
  log_->Debugw("disabling unit", "unit", service.Name);
  if (auto err = state_->DisableUnit(ctx, service)) {
    log_->Errorw("failed to disable unit", "unit", service.Name, "error", err);
    return core::Errorw(err, "failed to disable unit {}: {}", service.Name, err);
  }
  return {};
}

// An error means the role is unknown, false means the node isn't a standby; the caller reports the
// two differently.
core::Result<bool> ReinitCmd::checkKeeperIsStandby(const core::Context& ctx, const std::string& shard,
                                                   const std::string& address) const {
  auto group = cs_->GetRepGroup(ctx, shard);
  if (!group) return core::Fail(group.error());
  auto data = cs_->GetClusterData(ctx);
  if (!data) {
    log_->Errorw("get cluster data", "error", data.error());
    return core::Fail(data.error());
  }
  auto conn = cs_->GetVelhaConnection(ctx, *group, *data);
  if (!conn) {
    log_->Errorw("get connection to Velha", "error", conn.error());
    return core::Fail(core::Errorf("failed to connect to Velha for repgroup {}", shard));
  }
  std::string state, last_known;
  auto err = (*conn)
                 ->QueryRow(ctx,
                            "SELECT status_v.state, last_known_state FROM velha.nodes_v join velha.status_v ON "
                            "(velha.nodes_v.id=velha.status_v.id) WHERE host=$1",
                            {address})
                 .Scan(state, last_known);
  (void)(*conn)->Close(ctx);
  // The connection is closed by now on both paths. A host without a row also lands here, because
  // Scan then fails.
  if (err) {
    log_->Errorw("failed to query state", "error", err);
    return core::Fail(core::Errorw(err, "failed to get Velha status: {}", err));
  }
  return IsStandby(state, last_known);
}

}  // namespace vvz::rezaradi::commands
