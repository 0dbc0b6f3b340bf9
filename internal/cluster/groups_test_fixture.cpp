/*
 * Starts a three-group cluster before the binary's first test and drops it after the last; tests
 * borrow the pointer, which stays null when the start failed.
 */
#include "internal/cluster/groups_test_fixture.h"

namespace vvz::cluster::testing {
namespace {

class ClusterEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto c = tc::Start(tc::NewOptions().WithGroups(3).WithName("groups"));
    ASSERT_TRUE(c) << c.error().Text();
    cluster = std::move(*c);
  }
  void TearDown() override { cluster.reset(); }
  std::unique_ptr<tc::Cluster> cluster;
};

// Registered during static initialization, ahead of RUN_ALL_TESTS.
ClusterEnvironment* const environment = [] {
  auto* env = new ClusterEnvironment;
  ::testing::AddGlobalTestEnvironment(env);  // gtest owns it
  return env;
}();

}  // namespace

tc::Cluster* TestCluster() { return environment->cluster.get(); }

}  // namespace vvz::cluster::testing
