// The topology builder on a real etcd with the node daemons faked: when
// the node addition of the leaders fails, its error comes back unchanged,
// the leaders' hosts are logged, and no standby is placed.

#include <gtest/gtest.h>

#include "internal/cases/cluster/topology/builder.h"
#include "internal/cases/cluster/topology/cluster_store.h"
#include "internal/cluster/test_fixture.h"
#include "internal/entities/keeper/states.h"
#include "internal/exec/command.h"
#include "internal/global/global.h"
#include "internal/pg/params/store.h"

namespace vvz::cases::inittopology {
namespace {

namespace keeper = entities::keeper;

// A sentinel of this test's own: finding it with core::Is proves that the failure came from the
// faked wait and not from some earlier step.
inline const core::Error ErrNeverApplied = core::Sentinel("the daemon never applied the configuration");

// Daemons that answer but never take the new layout.
class StuckDaemons final : public Rezaradi {
 public:
  // The status is good, so a daemon's answer is not what stops the addition; the host's own name
  // serves as its only network interface.
  entities::cluster::DaemonInfo GetStatus(const core::Context&, std::string_view host, std::string_view) override {
    return {.Status = "OK", .NetInterfaces = {std::string(host)}};
  }
  // Fails at once instead of blocking, so the test needs no timeout to reach the error path.
  core::Error WaitRezaradiApplyConfig(const core::Context&, std::string_view, std::string_view, std::string_view,
                                      bool) override {
    return ErrNeverApplied;
  }
};

class AnyAddress final : public Resolver {
 public:
  // An empty error means the address is accepted, which lets the test use host names such as h1
  // that need not resolve.
  core::Error ValidateAddress(std::string_view) const override { return {}; }
};

class BuilderTest : public cluster::testing::ClusterStoreTest {};

// Checks three effects of one failed run: the error that comes back, the log entry and the layout
// left in the store.
TEST_F(BuilderTest, AFailedLeaderAdditionReturnsItsErrorAndAddsNoStandby) {
  // The store is seeded with cluster data, a layout without nodes and an empty set of groups, so
  // whatever keepers the layout holds afterwards were put there by the builder.
  entities::cluster::ClusterData data;
  data.FormatVersion = 1;
  data.Spec.MarloSpec.MinSynchronousStandbys = 0;
  ASSERT_FALSE(cs_->PutClusterData(ctx_, data));
  entities::cluster::TureenData layout;
  layout.FormatVersion = 1;
  layout.ClusterUUID = "uuid-1";
  ASSERT_FALSE(cs_->PutTureenData(ctx_, layout));
  ASSERT_FALSE(cs_->PutRepGroups(ctx_, {}));
  auto params = pg::params::New({pg::params::WithFile(std::string(global::KorvanePgOptionsPath()))});
  ASSERT_TRUE(params) << params.error().Text();

  auto daemons = std::make_shared<StuckDaemons>();
  Builder b(NewClusterView(cs_), pg::broadcast::NewBuilderFactory(), daemons, std::make_shared<AnyAddress>(), log_,
            exec::NewFactory(), *params);
  // Host h2 has two parts, follower of shard-1 and leader of shard-2, with ports one apart (5433
  // and 5432) so that both could live on one host. Its name therefore belongs in the list of
  // leaders too.
  entities::cluster::Topology topology{
      {"shard-1", {{.Host = "h1", .Role = keeper::RoleLeader, .PGPort = 5432, .LumoPort = 6432, .VelhaPort = 7432},
                   {.Host = "h2", .Role = keeper::RoleFollower, .PGPort = 5433, .LumoPort = 6433, .VelhaPort = 7433}}},
      {"shard-2", {{.Host = "h2", .Role = keeper::RoleLeader, .PGPort = 5432, .LumoPort = 6432, .VelhaPort = 7432}}},
  };
  auto err = b.InitTopology(ctx_, topology);
  ASSERT_TRUE(err);
  EXPECT_TRUE(core::Is(err, ErrNeverApplied)) << err.Text();

  // The flag is needed because the checks inside the loop would pass unnoticed if no such entry
  // had been logged.
  bool logged = false;
  for (const auto& e : log_->Entries()) {
    if (e.message != "failed to add leaders") continue;
    logged = true;
    // Both hosts must be in the same entry, as all leaders go through one addition.
    EXPECT_NE(e.Field("nodes").find("h1"), std::string::npos) << e.Field("nodes");
    EXPECT_NE(e.Field("nodes").find("h2"), std::string::npos) << e.Field("nodes");
  }
  EXPECT_TRUE(logged);
  auto after = cs_->GetTureenData(ctx_);
  ASSERT_TRUE(after);
  // Entries of leaders may be present or not; the test does not decide that. A follower entry
  // would show that the second batch ran in spite of the error.
  for (const auto& [host, node] : after->Layout) {
    for (const auto& k : node.Keepers) EXPECT_EQ(k.InitialRole, keeper::RoleLeader) << host;
  }
}

}  // namespace
}  // namespace vvz::cases::inittopology
