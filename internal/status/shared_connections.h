#pragma once
// The connections of one status report, shared by its sections: the
// report's view of the cluster store hands out, for the same connection
// string, the connection an earlier section gave back, so the sections that
// ask one group's primary (and standbys) with the same user and database
// log in once per report instead of once each.
//
// Every connection the view opens is given kConnectTimeout to be set up,
// so that a host that is cut off or frozen holds no section longer.
//
// A section gives a connection back by closing it; the connection is only
// really closed by CloseIdle (end of the report). Before a connection is
// handed out again it is tried with one round trip under the caller's
// context: a connection that fails it (broken, or left busy by the section
// before) is closed and a new one is opened in its place, so every section
// finds what it would have found connecting on its own.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/status/cluster_store.h"

namespace vvz::status {

class SharedConnections final : public ClusterStore, public std::enable_shared_from_this<SharedConnections> {
 public:
  static std::shared_ptr<SharedConnections> New(ClusterStorePtr inner);
  ~SharedConnections() override;

  // Closes every connection given back so far; connections still in use
  // are closed when they are given back.
  void CloseIdle();

  core::Result<std::string> FormRelationsOpt(const core::Context& ctx) override { return inner_->FormRelationsOpt(ctx); }
  core::Result<ClusterData> GetClusterData(const core::Context& ctx) override { return inner_->GetClusterData(ctx); }
  core::Error Close() override { return inner_->Close(); }
  // Connections with options of their own (user group, database) go to
  // the store unshared.
  core::Result<pg::connect::ConnectPtr> Connect(const core::Context& ctx, const ClusterData& data,
                                                std::string_view host, int port,
                                                const ConnOptionList& options) override {
    return Bounded(ctx, [&](const core::Context& cctx) { return inner_->Connect(cctx, data, host, port, options); });
  }
  std::string GetClusterName() override { return inner_->GetClusterName(); }
  // Without options: the primary's connection string, shared; with
  // options: the store's own, unshared.
  core::Result<pg::connect::ConnectPtr> GetConnection(const core::Context& ctx, const RepGroup& group,
                                                      const ClusterData& data,
                                                      const ConnOptionList& options) override;
  pg::connect::ConnectorPtr GetConnector() override;
  core::Result<std::pair<pg::ConnParams, int>> GetConnstrMap(const core::Context& ctx, const RepGroup& group,
                                                             const ClusterData& data) override {
    return inner_->GetConnstrMap(ctx, group, data);
  }
  core::Result<std::pair<std::string, int>> GetConnstrWithPriority(const core::Context& ctx, const RepGroup& group,
                                                                   const ClusterData& data) override {
    return inner_->GetConnstrWithPriority(ctx, group, data);
  }
  core::Result<std::vector<entities::keeper::KeeperInfo>> GetKeepersInfo(const core::Context& ctx,
                                                                         const RepGroup& group) override {
    return inner_->GetKeepersInfo(ctx, group);
  }
  core::Result<std::pair<TureenData, ClusterData>> GetTureenAndClusterData(const core::Context& ctx) override {
    return inner_->GetTureenAndClusterData(ctx);
  }
  core::Result<RepGroups> GetRepGroups(const core::Context& ctx) override { return inner_->GetRepGroups(ctx); }
  core::Result<std::vector<std::string>> GetSlavesConnstrs(const core::Context& ctx, const RepGroup& group,
                                                           const ClusterData& data) override {
    return inner_->GetSlavesConnstrs(ctx, group, data);
  }
  adapter::etcd::StorePtr GetStore() override { return inner_->GetStore(); }

 private:
  class Handle;
  class Sharing;
  // Opens a connection with at most kConnectTimeout of ctx.
  static core::Result<pg::connect::ConnectPtr> Bounded(
      const core::Context& ctx, const std::function<core::Result<pg::connect::ConnectPtr>(const core::Context&)>& open);
  explicit SharedConnections(ClusterStorePtr inner) : inner_(std::move(inner)) {}

  // A connection for connstr: one given back and still good, or a new one
  // opened with connector.
  core::Result<pg::connect::ConnectPtr> take(const core::Context& ctx, const pg::connect::ConnectorPtr& connector,
                                             const std::string& key, std::string_view connstr);
  void giveBack(const std::string& key, pg::connect::ConnectPtr conn);

  ClusterStorePtr inner_;
  std::mutex mu_;
  std::map<std::string, std::vector<pg::connect::ConnectPtr>> idle_;
  bool closed_ = false;
};

}  // namespace vvz::status
