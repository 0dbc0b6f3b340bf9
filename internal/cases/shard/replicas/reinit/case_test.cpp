// Which standbys the re-initialisation asks for, and what ends it before
// the wait (the wait itself runs against real instances on simulated
// hosts).

#include "internal/cases/shard/replicas/reinit/case.h"

#include <gtest/gtest.h>

#include "internal/cases/shard/replicas/reinit/rpc_client_adapter.h"

namespace vvz::cases::shard::replicas::reinit {
namespace {

// Knows the single shard "shard-1" and lists whatever standbys the test sets. It has no primary to
// offer, so a run that gets as far as the wait always ends at the connection.
class Store final : public ClusterStore {
 public:
  pg::connect::ConnectorPtr GetConnector() const override { return nullptr; }
  core::Result<std::vector<std::string>> GetSlavesConnstrs(const core::Context&, const RepGroup&,
                                                           const ClusterData&) override {
    return std::vector<std::string>{};
  }
  core::Result<ClusterData> GetClusterData(const core::Context&) override { return ClusterData{}; }
  core::Result<pg::connect::ConnectPtr> GetConnection(const core::Context&, const RepGroup&,
                                                      const ClusterData&) override {
    // Counted before failing, so the number tells whether the run went on to the wait at all.
    ++connections;
    return core::Fail(core::New("no primary"));
  }
  core::Result<RepGroup> GetRepGroup(const core::Context&, const std::string& shard) override {
    if (shard != "shard-1") return core::Fail(core::New("no data: shard " + shard));
    RepGroup g;
    g.MarloName = shard;
    return g;
  }
  core::Result<std::vector<Endpoint>> GetSlaves(const core::Context&, const RepGroup&) override {
    std::vector<Endpoint> out;
    for (const auto& a : standbys) {
      Endpoint e;
      // The address is the one field of an endpoint that Exec reads.
      e.Address = a;
      out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> standbys;
  int connections = 0;
};

class Recorder final : public Reiniter {
 public:
  core::Error Reinit(const core::Context&, const std::vector<std::string>& hosts) override {
    // Recorded before the error is returned, so a refused request shows up in the list too.
    calls.push_back(hosts);
    return err;
  }
  std::vector<std::vector<std::string>> calls;
  core::Error err;
};

TEST(ReinitCaseTest, AsksForTheChosenStandbysOnly) {
  struct Case {
    std::string name;
    std::string shard;
    std::vector<std::string> standbys;
    std::string node;
    bool noWait;
    core::Error reinitErr;
    std::string err;  // empty: success
    std::vector<std::vector<std::string>> calls;
  };
  // The cases with noWait set stop right after the request, which keeps them off the missing
  // primary. An empty calls list means that Exec returned before asking any daemon; {{"h2", "h3"}}
  // is one request for two hosts, not two requests.
  const std::vector<Case> cases = {
      {"unknown shard", "shard-9", {"h2"}, "", true, {}, "failed to get repgroups: no data: shard shard-9", {}},
      {"no live standby", "shard-1", {}, "", false, {}, "", {}},
      {"every standby", "shard-1", {"h2", "h3"}, "", true, {}, "", {{"h2", "h3"}}},
      {"one standby", "shard-1", {"h2", "h3"}, "h3", true, {}, "", {{"h3"}}},
      {"a host that holds no standby",
       "shard-1",
       {"h2"},
       "h1",
       true,
       {},
       R"(on node "h1" replica of shard "shard-1" not found)",
       {}},
      {"a daemon failed", "shard-1", {"h2"}, "", false, core::New("remote call failed"), "remote call failed",
       {{"h2"}}},
      // Without --no-wait the checkpoint comes next.
      {"then the checkpoint", "shard-1", {"h2"}, "", false, {}, "connect master error: no primary", {{"h2"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto store = std::make_shared<Store>();
    store->standbys = tc.standbys;
    auto rec = std::make_shared<Recorder>();
    rec->err = tc.reinitErr;
    auto c = NewCase(store, rec, tc.shard);
    ASSERT_TRUE(c);
    (*c)->WithNode(tc.node).WithNoWait(tc.noWait);
    auto err = (*c)->Exec(core::Context::Background());
    EXPECT_EQ(err ? err.Text() : "", tc.err);
    EXPECT_EQ(rec->calls, tc.calls);
    // Two other cases also leave noWait off, but they end earlier: one has no standby, the other
    // gets an error from the daemons. Only the last case tries to connect.
    EXPECT_EQ(store->connections, tc.name == "then the checkpoint" ? 1 : 0);
  }
  // The name is refused before the null store and reiniter are used.
  EXPECT_EQ(NewCase(nullptr, nullptr, "").error(), ErrInvalidShardName);
}

TEST(ReinitCaseTest, TheDaemonsClientNeedsStoreAndClient) {
  // With both missing, the store is the one reported; the prefix is added by NewReinitClient.
  EXPECT_EQ(NewReinitClient(nullptr, nullptr, "shard-1").error().Text(),
            "failed to create rpc client: invalid cluster store");
}

}  // namespace
}  // namespace vvz::cases::shard::replicas::reinit
