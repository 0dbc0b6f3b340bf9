#pragma once
// Broadcaster tests on a real test cluster: three replication groups
// started once per test binary, and the cluster store over them as the
// broadcaster's store.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "internal/cluster/store.h"
#include "internal/pg/broadcast/store.h"
#include "internal/testsupport/cluster/cluster.h"

namespace vvz::pg::broadcast::broadcasttest {

// Passes every call to another store; a test replaces the calls whose
// failure the real thing cannot show.
class FaultStore final : public ClusterStore {
 public:
  explicit FaultStore(ClusterStorePtr inner) : inner_(std::move(inner)) {}

  std::function<core::Result<ClusterData>(const core::Context&)> getClusterData;
  std::function<core::Result<RepGroups>(const core::Context&)> getRepGroups;
  std::function<core::Result<std::pair<CoordinatorTx, std::string>>(const core::Context&)> getTwophaseGID;

  core::Result<ClusterData> GetClusterData(const core::Context& ctx) override {
    return getClusterData ? getClusterData(ctx) : inner_->GetClusterData(ctx);
  }
  core::Result<connect::ConnectPtr> GetConnection(const core::Context& ctx, const RepGroup& group,
                                                  const ClusterData& data,
                                                  const std::vector<connect::Option>& options) override {
    return inner_->GetConnection(ctx, group, data, options);
  }
  core::Result<RepGroups> GetRepGroups(const core::Context& ctx) override {
    return getRepGroups ? getRepGroups(ctx) : inner_->GetRepGroups(ctx);
  }
  core::Result<std::pair<CoordinatorTx, std::string>> GetTwophaseGID(const core::Context& ctx) override {
    return getTwophaseGID ? getTwophaseGID(ctx) : inner_->GetTwophaseGID(ctx);
  }
  const ClusterStorePtr& Inner() const { return inner_; }

 private:
  ClusterStorePtr inner_;
};

class ClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  static testsupport::cluster::Cluster& Cluster() { return *cluster_; }
  // The broadcaster's store over the test cluster.
  static ClusterStorePtr Store();
  // The cluster store itself.
  static const cluster::ClusterStorePtr& RealStore() { return store_; }
  // psql on one group; fails the test on an error.
  static std::string Psql(int groupID, const std::string& sql);

  static inline std::unique_ptr<testsupport::cluster::Cluster> cluster_;
  static inline cluster::ClusterStorePtr store_;
  static inline std::string startError_;
};

}  // namespace vvz::pg::broadcast::broadcasttest
