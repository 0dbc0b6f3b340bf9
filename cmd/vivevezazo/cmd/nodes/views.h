#pragma once
// The cluster store and the node-daemon client as the node cases declare
// them, and the parsing of the --nodes value they share.

#include <memory>
#include <string>
#include <vector>

#include "internal/adapter/rezaradi/client.h"
#include "internal/cases/daemon/restart/restart.h"
#include "internal/cases/node/marks/marks.h"
#include "internal/cluster/store.h"

namespace vvz::cmd::vivevezazo::cmd::nodes {

class MarksStore final : public cases::node::marks::ClusterStore {
 public:
  explicit MarksStore(cluster::ClusterStorePtr s) : s_(std::move(s)) {}
  std::string GetClusterName() const override { return s_->GetClusterName(); }
  core::Result<entities::cluster::TureenData> GetTureenData(const core::Context& ctx) override {
    return s_->GetTureenData(ctx);
  }
  core::Error PutTureenData(const core::Context& ctx, const entities::cluster::TureenData& l) override {
    return s_->PutTureenData(ctx, l);
  }

 private:
  cluster::ClusterStorePtr s_;
};

class DaemonClient final : public cases::node::marks::RezaradiClient, public cases::daemon::restart::RezaradiClient {
 public:
  explicit DaemonClient(std::shared_ptr<adapter::rezaradi::Client> c) : c_(std::move(c)) {}
  entities::cluster::DaemonInfo GetStatus(const core::Context& ctx, std::string_view node,
                                          std::string_view cluster) override {
    return c_->GetStatus(ctx, node, cluster);
  }
  core::Error Restart(const core::Context& ctx, std::string_view node, bool all) override {
    return c_->Restart(ctx, node, all);
  }

 private:
  std::shared_ptr<adapter::rezaradi::Client> c_;
};

// The node-daemon client over the store's daemon settings.
std::shared_ptr<DaemonClient> NewDaemonClient(const cluster::ClusterStorePtr& store, const logger::LoggerPtr& log);

// Blanks trimmed at both ends, then split at every ","; the pieces are
// not trimmed again. "no nodes specified" for nothing left, and "Check
// specified flag argument: --nodes" (logged) for a repeated host.
core::Result<std::vector<std::string>> ParseNodes(const std::string& value, const logger::LoggerPtr& log);

}  // namespace vvz::cmd::vivevezazo::cmd::nodes
